/*
 * Gives tests the S3 server fixtures that run outside the process. SharedS3Server takes each
 * fixture's port and CA from SharedServer, and its region and credentials from a JSON state file
 * under the binary dir. It caches each result per kind, under a mutex, for the life of the
 * process. The other functions run external programs (s3_tool.py, s3_fault_front.py, aws, rclone)
 * through RunWithEnvironment. That function hands them the credentials in the child's environment
 * and captures their stdout through a pipe.
 */
#include "tests/support/s3_servers.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>

#include "tests/support/shared_servers.h"
#include "tests/support/test_env.h"

// Read to copy this process's environment into each child's.
extern char** environ;

namespace testing_env {

namespace {

// Failures are stored in |error| rather than reported, so ok() turns false and the caller decides.
// A missing JSON key reads as "". The credential check does not return early, so port and endpoint
// are still filled in.
S3Server Load(const std::string& kind) {
  S3Server server;
  server.kind = kind;
  const SharedServerInfo& shared = SharedServer(kind);
  if (!shared.ok()) {
    server.error = shared.error;
    return server;
  }
  const std::string state = std::string(KORVO_BINARY_DIR "/test-run/servers/") + kind + ".json";
  QFile file(QString::fromStdString(state));
  if (!file.open(QIODevice::ReadOnly)) {
    server.error = "cannot read " + state + " (fixture '" + kind + "')";
    return server;
  }
  const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
  server.port = shared.port();
  server.endpoint = "127.0.0.1:" + std::to_string(server.port);
  server.ca = shared.ca;
  server.region = object.value(QStringLiteral("region")).toString().toStdString();
  server.access_key = object.value(QStringLiteral("access_key")).toString().toStdString();
  server.secret_key = object.value(QStringLiteral("secret_key")).toString().toStdString();
  server.access_log = object.value(QStringLiteral("dir")).toString().toStdString() + "/access.log";
  if (server.access_key.empty() || server.secret_key.empty() || server.region.empty()) {
    server.error = state + " names no credentials: is '" + kind + "' an S3 fixture?";
  }
  return server;
}

// Runs |argv| with |extra| added to (or replacing in) this process's
// environment; its standard output goes to |out|, its standard error to ours.
int RunWithEnvironment(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra, std::string* out) {
  // Each name keeps its '=', so "HOME=" matches HOME but not HOMEDIR.
  std::vector<std::string> names;
  for (const std::string& variable : extra) names.push_back(variable.substr(0, variable.find('=') + 1));
  std::vector<char*> env;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    bool replaced = false;
    // rfind(name, 0) == 0 is a prefix test; an inherited variable named in |extra| is dropped.
    for (const std::string& name : names) replaced |= std::string(*variable).rfind(name, 0) == 0;
    if (!replaced) env.push_back(*variable);
  }
  // These pointers point into |extra| and |argv|, which outlive posix_spawnp because both are the
  // caller's.
  for (const std::string& variable : extra) env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int from_child[2];
  if (pipe(from_child) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, fd 1 becomes the pipe's write end and both original ends are closed, so stdout
  // is the only writer left.
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  posix_spawn_file_actions_addclose(&actions, from_child[1]);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end; otherwise read would never see end of file.
  close(from_child[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(from_child[0], buffer, sizeof(buffer));
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  close(from_child[0]);
  if (out != nullptr) *out = output;
  // On spawn failure, |out| has already been set (to "") and -1 is returned.
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal also yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The interpreter behind the python3 on PATH: a pyenv shim costs about half
// a second a start.
const std::string& Python() {
  // Computed once, since a function-local static is initialised only once even across threads. If
  // the command fails or prints nothing, the fallback is plain "python3". The trailing newline is
  // stripped.
  static const std::string path = [] {
    std::string out;
    if (RunCommand("python3 -c 'import sys; print(sys.executable)'", &out) != 0) out.clear();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? std::string("python3") : out;
  }();
  return path;
}

}  // namespace

// Nodes of a std::map keep their address when more are added, so the returned reference stays
// valid. A failed load is cached too, so a fixture that starts later in the same process is not
// seen.
const S3Server& SharedS3Server(const std::string& kind) {
  static std::mutex mutex;
  static std::map<std::string, S3Server> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(kind);
  if (it == loaded.end()) it = loaded.emplace(kind, Load(kind)).first;
  return it->second;
}

std::vector<std::string> S3ClientEnvironment(const S3Server& server) {
  const std::string url = "https://" + server.endpoint;
  return {
      "AWS_ACCESS_KEY_ID=" + server.access_key,
      "AWS_SECRET_ACCESS_KEY=" + server.secret_key,
      "AWS_CA_BUNDLE=" + server.ca,
      "AWS_DEFAULT_REGION=" + server.region,
      "AWS_ENDPOINT_URL=" + url,
      "AWS_REQUEST_CHECKSUM_CALCULATION=when_required",
      "AWS_RESPONSE_CHECKSUM_VALIDATION=when_required",
      "KORVO_S3_ENDPOINT=" + url,
      "RCLONE_CONFIG_KS3_TYPE=s3",
      "RCLONE_CONFIG_KS3_PROVIDER=Other",
      "RCLONE_CONFIG_KS3_ACCESS_KEY_ID=" + server.access_key,
      "RCLONE_CONFIG_KS3_SECRET_ACCESS_KEY=" + server.secret_key,
      "RCLONE_CONFIG_KS3_ENDPOINT=" + url,
      "RCLONE_CONFIG_KS3_REGION=" + server.region,
      "RCLONE_CONFIG_KS3_FORCE_PATH_STYLE=true",
      "RCLONE_CA_CERT=" + server.ca,
  };
}

int RunS3Client(const S3Server& server, const std::vector<std::string>& argv,
                std::string* out) {
  std::vector<std::string> environment = S3ClientEnvironment(server);
  // Any argv[0] containing "rclone" counts, such as "/usr/bin/rclone". Setting "AWS_CA_BUNDLE=" as
  // an extra both removes an inherited value and passes an empty one.
  if (!argv.empty() && argv[0].find("rclone") != std::string::npos) {
    for (std::string& variable : environment) {
      if (variable.rfind("AWS_CA_BUNDLE=", 0) == 0) variable = "AWS_CA_BUNDLE=";
    }
  }
  return RunWithEnvironment(argv, environment, out);
}

int RunS3Tool(const S3Server& server, const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {Python(), KORVO_SOURCE_DIR "/tests/support/s3_tool.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunWithEnvironment(argv, S3ClientEnvironment(server), out);
}

bool SetS3Faults(const S3Server& server, const std::string& bucket,
                 const std::string& rules_json) {
  // An empty |rules_json| sends "clear"; anything else sends "set" with the rules.
  std::vector<std::string> argv = {Python(), KORVO_SOURCE_DIR "/tests/support/s3_fault_front.py"};
  if (rules_json.empty()) {
    argv.insert(argv.end(), {"clear", std::to_string(server.port), server.ca, bucket});
  } else {
    argv.insert(argv.end(), {"set", std::to_string(server.port), server.ca, bucket, rules_json});
  }
  // Only exit status 0 counts as success. Stdout is discarded, and stderr reaches the test's.
  return RunWithEnvironment(argv, {}, nullptr) == 0;
}

// The script's exit status is ignored, so on failure the report may be "".
std::string S3FaultReport(const S3Server& server, const std::string& bucket) {
  std::string out;
  RunWithEnvironment({Python(), KORVO_SOURCE_DIR "/tests/support/s3_fault_front.py", "get",
                      std::to_string(server.port), server.ca, bucket},
                     {}, &out);
  return out;
}

std::string NewBucket(const S3Server& server, const std::string& hint) {
  if (!server.ok()) {
    ADD_FAILURE() << "no bucket on '" << server.kind << "': " << server.error;
    return std::string();
  }
  // The counter is shared by every server and hint, so names in one process never repeat.
  static std::atomic<int> counter{0};
  // Lower-case letters, digits and single hyphens, as S3 names want.
  std::string name = "korvo-";
  for (const char c : hint) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::isalnum(static_cast<unsigned char>(lower))) {
      name += lower;
    } else if (name.back() != '-') {
      name += '-';
    }
  }
  const std::string suffix =
      std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  if (name.back() != '-') name += '-';
  // Cutting the front to 63 minus the suffix length keeps the suffix whole. For hint "My Test_1",
  // pid 4321 and counter 0, the front is "korvo-my-test-1-", and the name is
  // "korvo-my-test-1-4321-0" (22 chars).
  name = name.substr(0, 63 - suffix.size()) + suffix;
  std::string out;
  const int status = RunS3Tool(server, {"mkbucket", name}, &out);
  // The failure message carries the tool's stdout, which is where the tool prints the server's
  // error.
  if (status != 0) {
    ADD_FAILURE() << "cannot make bucket " << name << " on '" << server.kind
                  << "' (s3_tool.py exited with " << status << "): " << out;
    return std::string();
  }
  return name;
}

}  // namespace testing_env
