/*
 * Runs the built korvo binary through the shell and returns its exit status, standard output and
 * standard error. AddS3Account builds on Korvo to register an S3 account. Each run blanks
 * XDG_DATA_HOME and XDG_CONFIG_HOME, so the given home alone decides where korvo keeps its data.
 */
#include "tests/tools/korvo_run.h"

#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"

namespace testing_env {

KorvoRun Korvo(const std::string& home, const std::string& args) {
  static const std::string kKorvo = KORVO_BINARY_DIR "/tools/korvo";
  KorvoRun run;
  // Standard error goes to a fixed file in the home, so each run in the same home overwrites the
  // previous run's file before it is read back.
  const std::string err_file = home + "/stderr.txt";
  run.status = RunCommand("HOME='" + home + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" + kKorvo + "' " + args +
                              " 2>'" + err_file + "'",
                          &run.out);
  run.err = ReadFile(err_file);
  return run;
}

KorvoRun AddS3Account(const std::string& home, const S3Server& server, const std::string& name,
                      const std::string& bucket, const std::string& more) {
  const std::string input = MakeTempDir("secret-input") + "/line";
  WriteFile(input, server.secret_key + "\n");
  KorvoRun run = Korvo(home, "account add s3 " + name + " --endpoint " + server.endpoint +
                                 " --bucket " + bucket + " --region " + server.region +
                                 " --access-key " + server.access_key + more + " <'" + input +
                                 "'");
  // The secret key is wiped from the input file once korvo has read it.
  WriteFile(input, "");
  return run;
}

}  // namespace testing_env
