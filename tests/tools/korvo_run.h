#ifndef KORVO_TESTS_TOOLS_KORVO_RUN_H_
#define KORVO_TESTS_TOOLS_KORVO_RUN_H_

#include <string>

namespace testing_env {

struct S3Server;

struct KorvoRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the korvo program with |args| (already quoted for the shell) and a
// home of its own, so its own log lands there.
KorvoRun Korvo(const std::string& home, const std::string& args);

// `korvo account add s3 NAME` in |home| for |bucket| on |server|, with
// |more| options (already quoted); the secret goes through standard input,
// never on a command line.
KorvoRun AddS3Account(const std::string& home, const S3Server& server, const std::string& name,
                      const std::string& bucket, const std::string& more = std::string());

}  // namespace testing_env

#endif  // KORVO_TESTS_TOOLS_KORVO_RUN_H_
