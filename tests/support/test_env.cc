#include "tests/support/test_env.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "tests/support/shared_servers.h"

namespace testing_env {

namespace {

std::string CreateHome() {
  // Inside a run, below its directory, where the last test looks through
  // every log file; a run by hand gets a folder of its own in /tmp.
  std::string pattern = RunDir().empty()
                            ? std::string("/tmp/korvo-test-XXXXXX")
                            : RunDir() + "/homes/" + program_invocation_short_name + "-XXXXXX";
  const char* dir = mkdtemp(pattern.data());
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return dir;
}

}  // namespace

std::string RunDir() {
  static const std::string dir = [] {
    const std::string run = KORVO_BINARY_DIR "/test-run";
    struct stat info = {};
    return stat((run + "/run.json").c_str(), &info) == 0 ? run : std::string();
  }();
  return dir;
}

const std::string& TempHome() {
  static const std::string home = CreateHome();
  return home;
}

bool TempHomeOutlivesTheProcess() { return !RunDir().empty(); }

std::string MakeTempDir(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const std::string dir =
      TempHome() + "/" + prefix + "-" + std::to_string(counter.fetch_add(1));
  QDir().mkpath(QString::fromStdString(dir));
  return dir;
}

std::string ReadFile(const std::string& path) {
  // In blocks, not by the character: the files of transfer tests run to tens
  // of megabytes, and the tests' code is built with little optimisation.
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char block[1 << 16];
  while (in.read(block, sizeof(block)) || in.gcount() > 0) {
    bytes.append(block, static_cast<size_t>(in.gcount()));
  }
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int RunCommand(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RandomBytes(uint64_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

}  // namespace testing_env
