// How fast a bucket listing goes into the tree, and what the tree costs per
// file: GetFullTree over a bucket the scripted S3 server serves from pages
// built in memory (so the server's own work is small), timed, with the
// process's resident memory before and after.
//
//   s3_tree_bench ENDPOINT CA_FILE BUCKET [REPS]
// (bench/s3_list_bench.py starts the server and runs this.)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/auth/auth_cookie_s3.h"
#include "core/net/url_processor_impl.h"
#include "core/tree/file_tree.h"
#include "services/s3/remote_file_system_factory_s3.h"
#include "services/s3/remote_file_system_s3.h"
#include "tests/support/engine_setup.h"

namespace {

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: s3_tree_bench ENDPOINT CA_FILE BUCKET [REPS]\n");
    return 2;
  }
  const std::string endpoint = argv[1];
  const int reps = argc > 4 ? std::atoi(argv[4]) : 3;
  if (!testing_env::OpenEngineWithoutProxy() ||
      URLProcessorImpl::AddTrustedRootCertificates(ReadAll(argv[2])) == 0) {
    std::fprintf(stderr, "s3_tree_bench: the engine did not start\n");
    return 1;
  }
  auto processors = std::make_shared<URLProcessorFactoryImpl>("korvo-bench", "");
  processors->SetAuthInfo(std::make_shared<AuthCookieS3>(CloudServiceId::kS3, argv[3], "bench",
                                                         "bench-secret", "us-east-1", endpoint));
  s3::RemoteFileSystemFactoryS3Base factory("");
  std::unique_ptr<s3::RemoteFileSystemS3> fs(
      static_cast<s3::RemoteFileSystemS3*>(factory.Create()));
  if (!fs->Connect(processors)) return 1;
  // The server builds its pages on the first request.
  RemoteFileSystem::FolderListing warm;
  fs->GetFolderListing("", &warm);

  double best = 1e30;
  size_t files = 0;
  uint64_t added = 0;
  for (int rep = 0; rep < reps; ++rep) {
    const uint64_t before = ResidentBytes();
    auto root = FolderNode::MakeRoot();
    uint64_t ignored1 = 0, ignored2 = 0;
    const auto start = std::chrono::steady_clock::now();
    const FileSystem::Result result = fs->GetFullTree(root.get(), &ignored1, &ignored2);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != FileSystem::Succeeded) {
      std::fprintf(stderr, "s3_tree_bench: listing failed: %s\n",
                   FileSystem::ResultToString(result));
      return 1;
    }
    files = root->CountFilesDown(WithServiceItems(true));
    if (rep == 0) added = ResidentBytes() - before;
    if (seconds < best) best = seconds;
    std::fprintf(stderr, "  rep %d: %.3f s\n", rep + 1, seconds);
  }
  fs->Disconnect();
  std::printf("keys into the tree: %zu in %.3f s (best of %d) = %.0f keys/s (goal >= 300000)\n",
              files, best, reps, files / best);
  std::printf("resident memory the tree added: %.1f bytes per file (goal <= 300)\n",
              static_cast<double>(added) / static_cast<double>(files));
  return 0;
}
