/*
 * A parameterized gtest fixture that runs the drive's core against the shared S3 server named by
 * the test parameter, in a fresh bucket and temporary folder of its own. SetUp makes the bucket,
 * then UseBucket builds the auth, the S3 file system factory and a pool of connected file systems.
 * MakeDrive or MakeWritableDrive then puts a drive over that pool and an object cache under
 * dir_/cache. The remaining helpers read and write the bucket through the S3 tool, count requests
 * from the server's access log and upload a whole file with one PUT.
 */
#ifndef KORVO_TESTS_DRIVE_DRIVE_FIXTURE_H_
#define KORVO_TESTS_DRIVE_DRIVE_FIXTURE_H_

// The drive's core against one of the shared S3 servers (the parameter),
// without the kernel: a bucket of the test's own, a pool of file systems,
// drives that read or write, and the bucket seen through boto3.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/auth_cookie_s3.h"
#include "core/hash/hash_calculator.h"
#include "core/net/url_processor_impl.h"
#include "drive/drive.h"
#include "drive/file_system_pool.h"
#include "drive/object_cache.h"
#include "drive/queue_journal.h"
#include "services/s3/remote_file_system_factory_s3.h"
#include "services/s3/remote_file_system_s3.h"
#include "tests/services/s3/s3_test_support.h"
#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"

namespace drive_testing {

using drive::Drive;
using testing_env::S3Server;

class DriveServersTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error;
    ASSERT_TRUE(testing_env::PrepareEngineFor(server()));
    // The name joins the parameter and the test's name, for example "drv-s3fault-" followed by the
    // test name, so each test gets a bucket of its own.
    bucket_ = testing_env::NewBucket(
        server(), "drv-" + GetParam() + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(bucket_.empty());
    dir_ = testing_env::MakeTempDir("drive");
    UseBucket(bucket_);
  }

  // The pool's file systems work on |bucket| from now on.
  void UseBucket(const std::string& bucket) {
    // The old pool is stopped before it is destroyed and replaced.
    if (pool_) pool_->StopAll();
    pool_.reset();
    bucket_ = bucket;
    processors_ = std::make_shared<URLProcessorFactoryImpl>("korvo-test", "client");
    processors_->SetAuthInfo(
        std::make_shared<AuthCookieS3>(CloudServiceId::kS3, bucket_, server().access_key,
                                       server().secret_key, server().region, server().endpoint));
    factory_ = std::make_shared<s3::RemoteFileSystemFactoryS3Base>("");
    // Local copies of the shared pointers let the lambda capture them by value rather than
    // capturing this, so each file system the pool makes keeps the factory and auth it was built
    // with even after UseBucket replaces the members.
    auto factory = factory_;
    auto processors = processors_;
    pool_ = std::make_unique<drive::FileSystemPool>(
        [factory, processors]() -> std::unique_ptr<s3::RemoteFileSystemS3> {
          std::unique_ptr<s3::RemoteFileSystemS3> fs(
              static_cast<s3::RemoteFileSystemS3*>(factory->Create()));
          // A file system that cannot connect comes back as null instead of unconnected.
          if (!fs->Connect(processors)) return nullptr;
          return fs;
        },
        4);
  }

  // The drive goes first because it holds raw pointers to the pool and cache and, once writing, to
  // the journal; the pool is stopped before the cache and the pool are freed.
  void TearDown() override {
    drive_.reset();
    journal_.reset();
    if (pool_) pool_->StopAll();
    cache_.reset();
    pool_.reset();
  }

  const S3Server& server() const { return testing_env::SharedS3Server(GetParam()); }

  Drive* MakeDrive(uint64_t cache_size = 1 << 30,
                   std::chrono::milliseconds dir_cache_time = std::chrono::seconds(60)) {
    cache_ = std::make_unique<drive::ObjectCache>(dir_ + "/cache", cache_size);
    EXPECT_EQ(0, cache_->Open());
    drive::DriveOptions options;
    options.dir_cache_time = dir_cache_time;
    drive_ = std::make_unique<Drive>(pool_.get(), cache_.get(), options);
    return drive_.get();
  }

  // A drive that writes, uploading each queued file with one PUT (the
  // program's uploader hashes and sends larger files in parts).
  Drive* MakeWritableDrive(std::chrono::milliseconds write_back, size_t* resumed,
                           drive::Uploader uploader = &PutWhole, uint64_t cache_size = 1 << 30,
                           std::chrono::milliseconds dir_cache_time = std::chrono::seconds(60)) {
    // The cache is replaced before drive_ is, so callers reset an earlier drive first, as the
    // fault tests' MakeDrive does.
    cache_ = std::make_unique<drive::ObjectCache>(dir_ + "/cache", cache_size);
    EXPECT_EQ(0, cache_->Open());
    drive::DriveOptions options;
    options.dir_cache_time = dir_cache_time;
    options.writable = true;
    options.write_back = write_back;
    options.upload_threads = 2;
    options.space_wait = std::chrono::milliseconds(300);
    // Tests change retry_pause_ before this call to shorten the retry wait.
    options.retry_pause = retry_pause_;
    drive_ = std::make_unique<Drive>(pool_.get(), cache_.get(), options);
    // The journal lives inside the cache folder, so removing dir_/cache also removes the journal.
    journal_ = std::make_unique<drive::QueueJournal>(dir_ + "/cache/journal");
    // An empty |uploader|: the drive's own.
    EXPECT_EQ(0, uploader ? drive_->StartWrites(journal_.get(), std::move(uploader), resumed)
                          : drive_->StartWrites(journal_.get(), resumed));
    return drive_.get();
  }

  // Hashes the whole file, creates the object with its full size, writes every byte in one call
  // and finishes it. The precondition applies only to this upload, and precondition_failed is set
  // only for a Conflict whose HTTP status was 412.
  static drive::UploadOutcome PutWhole(s3::RemoteFileSystemS3* fs, const std::string& local,
                                       const std::string& path, const std::string& precondition,
                                       const std::atomic<bool>*) {
    drive::UploadOutcome outcome;
    const std::string bytes = testing_env::ReadFile(local);
    auto calculator = SomeHash::CreateCalculator(SomeHash::S3);
    calculator->Begin();
    calculator->Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    outcome.properties = FileSystem::FileProperties(calculator->Finish(), 0, bytes.size(), 0, false);
    uint64_t start = 0;
    fs->SetUploadPrecondition(precondition);
    outcome.result = fs->CreateFileImpl(FileSystem::OverwriteControl(), path, &outcome.properties,
                                        bytes.size(), 0, &start, nullptr);
    // An empty file skips the write and goes straight to finishing.
    if (outcome.result == FileSystem::Succeeded && !bytes.empty()) {
      outcome.result = fs->WriteFileImpl(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size());
    }
    if (outcome.result == FileSystem::Succeeded) {
      outcome.result = fs->FinishFileImpl(&outcome.properties);
    }
    // The precondition is cleared whatever the result, because the pooled file system is reused by
    // later uploads.
    fs->SetUploadPrecondition(std::string());
    outcome.precondition_failed =
        outcome.result == FileSystem::Conflict && fs->GetLastError().http_status == 412;
    return outcome;
  }

  // A folder rename |from| → |to| in |journal|, as a run that ended before
  // it finished leaves it.
  static int StoreRename(drive::QueueJournal* journal, const std::string& from,
                         const std::string& to) {
    // Builds a rename record with a fresh id from the journal and returns the result of the
    // journal's Write.
    drive::QueueRecord rename;
    rename.kind = drive::QueueRecord::Kind::kRename;
    rename.id = journal->NewId();
    rename.from = from;
    rename.to = to;
    return journal->Write(rename);
  }

  // Waits (up to a minute) until the queue is empty.
  bool QueueEmpties(Drive* drive) {
    // At most 600 checks 100 ms apart; the check after the loop still counts a queue that empties
    // on the last pause.
    for (int i = 0; i < 600 && drive->QueuedFiles() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return drive->QueuedFiles() == 0;
  }

  // The object at |key| through boto3, "(missing)" when there is none.
  std::string Get(const std::string& key) {
    // The counter gives every download its own file (got0, got1, …), so an earlier result is never
    // overwritten; it is atomic so threads can share it.
    static std::atomic<int> gets{0};
    const std::string file = dir_ + "/got" + std::to_string(gets++);
    // Any nonzero exit of the tool reads as "(missing)".
    if (testing_env::RunS3Tool(server(), {"get", bucket_, key, file}) != 0) return "(missing)";
    return testing_env::ReadFile(file);
  }

  void Put(const std::string& key, const std::string& bytes) {
    // Every Put overwrites the same local file before sending it.
    const std::string file = dir_ + "/upload";
    testing_env::WriteFile(file, bytes);
    ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put", bucket_, key, file}));
  }

  // The requests of this test's bucket in the server's access log.
  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    const std::string log = testing_env::ReadFile(server().access_log);
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      // A last line without a newline ends at the end of the log.
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      at = end + 1;
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string path = line.substr(space + 1);
      // A line is kept when the text after its first space begins with "/bucket/" or "/bucket?".
      // For example "GET /drv-x/a.txt" is kept for bucket drv-x, while "/drv-x2/a" is not.
      if (path.rfind("/" + bucket_ + "/", 0) == 0 || path.rfind("/" + bucket_ + "?", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  size_t CountRequests(const std::string& method, const std::string& part = std::string()) {
    size_t count = 0;
    for (const std::string& line : Requests()) {
      // The method must start the line and be followed by a space; an empty part matches every
      // line, because find of an empty string returns 0.
      if (line.rfind(method + " ", 0) == 0 && line.find(part) != std::string::npos) ++count;
    }
    return count;
  }

  // Reads piece-sized chunks at offset out->size() until a read returns zero bytes. For example,
  // 300 KiB in 128 KiB pieces reads 128, 128 and 44 KiB and then 0. The handle is released on both
  // the error path and the success path.
  int ReadAll(Drive* drive, uint64_t inode, std::string* out, size_t piece = 128 * 1024) {
    std::shared_ptr<Drive::OpenFile> file;
    bool keep = false;
    if (int error = drive->Open(inode, O_RDONLY, &file, &keep); error != 0) return error;
    out->clear();
    std::vector<char> buffer(piece);
    for (;;) {
      size_t count = 0;
      if (int error = drive->Read(file.get(), out->size(), piece, buffer.data(), &count);
          error != 0) {
        drive->Release(file.get());
        return error;
      }
      if (count == 0) break;
      out->append(buffer.data(), count);
    }
    drive->Release(file.get());
    return 0;
  }

  std::string bucket_;
  std::string dir_;
  // The writable drives' first pause before a failed upload is tried again.
  std::chrono::milliseconds retry_pause_{2000};
  std::unique_ptr<drive::QueueJournal> journal_;
  std::shared_ptr<URLProcessorFactoryImpl> processors_;
  std::shared_ptr<s3::RemoteFileSystemFactoryS3Base> factory_;
  std::unique_ptr<drive::FileSystemPool> pool_;
  std::unique_ptr<drive::ObjectCache> cache_;
  // Members are destroyed in reverse order, so drive_ goes before the cache, pool and journal it
  // points to.
  std::unique_ptr<Drive> drive_;
};

}  // namespace drive_testing

#endif  // KORVO_TESTS_DRIVE_DRIVE_FIXTURE_H_
