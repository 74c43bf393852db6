#ifndef KORVO_TOOLS_NETWORK_OPTIONS_H_
#define KORVO_TOOLS_NETWORK_OPTIONS_H_

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "core/net/network_settings.h"

namespace korvo {

// The NETWORK OPTIONS every command that talks to a server takes:
// --proxy-mode none|system|manual, --proxy-type http|socks4|socks5,
// --proxy HOST:PORT, --proxy-user U, --proxy-password P, --ca-file PEM,
// --insecure.
struct NetworkOptions {
  NetworkSettings settings;  // Mode "system" unless told otherwise.
  std::string ca_file;
  bool insecure = false;
  bool proxy_given = false;

  NetworkOptions();

  // When args[*i] is a network option, takes it (and its value, advancing
  // *i) and returns true; |*error| then holds a usage error's text, or is
  // empty.
  bool Take(const std::vector<std::string>& args, size_t* i, std::string* error);
  // After all arguments: a usage error's text, or empty.
  std::string Check() const;
  // Starts the request engine with these settings and trusts the CA file.
  // 0 when it is ready; otherwise the exit status, the reason printed (and
  // the engine closed again).
  int StartEngine() const;
};

// Until destroyed, SIGINT and SIGTERM call |stop| (on a thread of its own,
// never inside the handler) and the process goes on to finish cleanly.
class StopOnSignal {
 public:
  explicit StopOnSignal(std::function<void()> stop);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  std::thread watcher_;
  struct sigaction old_int_ = {};
  struct sigaction old_term_ = {};
};

// One line of standard input without its line end, into |secret|; on a
// terminal prompted for (|prompt| on standard error) without echo. False
// when there was no line or it was empty.
bool ReadSecretLine(const char* prompt, std::string* secret);

// The whole text as a decimal number no larger than |max|.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);

}  // namespace korvo

#endif  // KORVO_TOOLS_NETWORK_OPTIONS_H_
