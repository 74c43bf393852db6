#ifndef KORVO_TESTS_SUPPORT_MAKER_SERVICES_H_
#define KORVO_TESTS_SUPPORT_MAKER_SERVICES_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/server_process.h"

class URLProcessorFactoryImpl;

namespace testing_env {

// The scripted dispatcher and metrics service (maker_services.py), and what
// a test tells it and asks of it. The engine must be set up (GlobalOpen, no
// proxy) before use.
class MakerServices {
 public:
  struct Request {
    std::string path;
    std::string body;
    std::string content_type;
    double time = 0;
  };

  MakerServices();
  bool ok() const { return server_.ok(); }
  int port() const { return server_.port(); }
  std::string Url(const std::string& path) const { return server_.Url(path); }

  // The next dispatcher answers; |delay| seconds before each.
  void SetDispatcherAnswer(int status, const std::string& body, double delay = 0);
  void SetDispatcherStall();
  // "up", "reset", "error" or "stall".
  void SetMetricsMode(const std::string& mode);

  // One answer of the token service, used before its own logic.
  struct TokenAnswer {
    int status = 200;
    std::string body;
    double delay = 0;
    bool stall = false;  // never answers
    bool reset = false;  // resets the connection instead
    bool repeat = false;  // answers every later request too, until Clear

    static TokenAnswer With(std::string body, int status = 200, double delay = 0) {
      TokenAnswer answer;
      answer.status = status;
      answer.body = std::move(body);
      answer.delay = delay;
      return answer;
    }
    static TokenAnswer Stall() {
      TokenAnswer answer;
      answer.stall = true;
      return answer;
    }
    static TokenAnswer ResetEveryTime() {
      TokenAnswer answer;
      answer.reset = true;
      answer.repeat = true;
      return answer;
    }
  };
  // Appended to the answers still unused.
  void AddTokenAnswers(const std::vector<TokenAnswer>& answers);
  // The users of the token service's own logic, as the JSON object of
  // maker_services.py's /control/users.
  void SetTokenUsers(const std::string& users_json);
  void SetRevokeAnswer(int status, bool stall = false);
  // A dispatcher answer that names this server's token and revocation
  // services (pinned to 127.0.0.1), and |token_url| instead of its own when
  // given.
  std::string DispatcherAnswer(const std::string& token_url = std::string()) const;
  // The form fields of each request the token service received, decoded.
  std::vector<std::vector<std::pair<std::string, std::string>>> TokenForms();
  // The refresh_token of each revocation, decoded as the service reads it.
  std::vector<std::string> RevokedTokens();
  std::vector<Request> Requests(const std::string& kind);
  // Whether a request of |kind| arrives within |seconds|.
  bool WaitForRequest(const std::string& kind, int seconds = 30);
  void Clear();

 private:
  std::string Post(const std::string& path, const std::string& body);

  ServerProcess server_;
};

// A suite against one MakerServices process: each test starts with fresh
// records and answers, and with the dispatcher client pointed at the
// services and naming their token and revocation addresses.
class MakerServicesTest : public ::testing::Test {
 protected:
  MakerServicesTest();
  ~MakerServicesTest() override;
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The dispatcher client as in a fresh process, its next answers |status|
  // and |body|.
  void SetDispatcher(int status, const std::string& body);

  static inline MakerServices* services_ = nullptr;
  // Client id "client".
  std::shared_ptr<URLProcessorFactoryImpl> factory_;
};

}  // namespace testing_env

#endif  // KORVO_TESTS_SUPPORT_MAKER_SERVICES_H_
