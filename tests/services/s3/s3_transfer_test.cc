// Reading and uploading objects through the S3 file system, against moto
// and the patched s3rver fork, and against the scripted server for faults.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMutexLocker>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hash/hash_calculator.h"
#include "core/local/local_disk_file_system.h"
#include "core/transfer/synchronizer_basic.h"
#include "core/tree/file_tree.h"
#include "core/platform/process_tag.h"
#include "services/s3/part_digests.h"
#include "services/s3/remote_file_system_s3.h"
#include "tests/services/s3/s3_test_support.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

namespace {

using FS = FileSystem;
using s3::RemoteFileSystemS3;
using testing_env::RunS3Tool;
using testing_env::S3FileSystemOn;
using testing_env::S3Server;

constexpr uint64_t kPart = RemoteFileSystemS3::kPartSize;

// Bytes that differ from part to part and from position to position.
std::string Pattern(size_t size, uint32_t seed = 1) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// The digest of each part of |bytes|, as the hashing pass before an upload
// gives them.
std::vector<HashBase<16>> PartsOf(const std::string& bytes) {
  s3::PartDigests parts(kPart);
  parts.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return parts.Finish();
}

SomeHash S3HashOf(const std::string& bytes) {
  auto calculator = SomeHash::CreateCalculator(SomeHash::S3);
  calculator->Begin();
  calculator->Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return calculator->Finish();
}

// Writes |bytes| from |from| on in pieces of |piece|.
FS::Result WriteFrom(RemoteFileSystemS3* fs, const std::string& bytes, uint64_t from,
                     size_t piece) {
  for (uint64_t at = from; at < bytes.size(); at += piece) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, bytes.size() - at));
    const FS::Result result =
        fs->WriteFileImpl(reinterpret_cast<const uint8_t*>(bytes.data() + at), n);
    if (result != FS::Succeeded) return result;
  }
  return FS::Succeeded;
}

// Uploads |bytes| whole; the object's hash comes back in |*props|.
FS::Result Upload(RemoteFileSystemS3* fs, const std::string& path, const std::string& bytes,
                  FS::FileProperties* props, size_t piece = 256 * 1024) {
  uint64_t start = 99;
  FS::OverwriteControl control;
  FS::Result result =
      fs->CreateFileImpl(control, path, props, bytes.size(), 0, &start, nullptr);
  if (result != FS::Succeeded) return result;
  EXPECT_EQ(0u, start);
  result = WriteFrom(fs, bytes, 0, piece);
  if (result != FS::Succeeded) return result;
  return fs->FinishFileImpl(props);
}

// Reads [offset, end) of |path|; |props| names the expected version.
FS::Result Download(RemoteFileSystemS3* fs, const std::string& path, uint64_t offset,
                    uint64_t end, uint64_t size, FS::FileProperties* props, std::string* out) {
  out->clear();
  FS::Result result = fs->OpenFileForReadImpl(path, offset, end, size, props);
  if (result != FS::Succeeded) return result;
  std::vector<uint8_t> buffer(100 * 1000);
  while (out->size() < end - offset) {
    size_t count = 0;
    result = fs->ReadFileImpl(buffer.data(), buffer.size(), &count);
    if (result != FS::Succeeded) return result;
    if (count == 0) break;
    out->append(reinterpret_cast<const char*>(buffer.data()), count);
  }
  return fs->FinishFileImpl(props);
}

// Opens an upload of |file| to |path| with its hash and, unless
// |with_digests| is false, the digests of its parts, as the hashing pass
// before an upload gives them; the offset to go on from in |*start|.
FS::Result OpenUpload(RemoteFileSystemS3* fs, const std::string& path, const std::string& file,
                      uint64_t* start, bool with_digests = true) {
  if (with_digests) fs->SetUploadPartDigests(PartsOf(file));
  FS::FileProperties props(S3HashOf(file), 0, file.size(), 0, false);
  return fs->CreateFileImpl(FS::OverwriteControl(), path, &props, file.size(), 0, start, nullptr);
}

// A run that sends |sent| from the start and is then stopped: the upload is
// interrupted and kept under the hash of |file|.
void StopAfterSending(RemoteFileSystemS3* fs, const std::string& file, const std::string& sent) {
  ASSERT_EQ(FS::Succeeded, WriteFrom(fs, sent, 0, 1 << 20));
  EXPECT_EQ(FS::Succeeded, fs->InterruptImpl());
  fs->SetFileHashToResumeInterruptedUpload(S3HashOf(file));
}

// Sends |file| from |start| on, completes the upload and reads the object
// back whole: it must be exactly the file.
void FinishAndReadBack(RemoteFileSystemS3* fs, const std::string& path, const std::string& file,
                       uint64_t start) {
  FS::FileProperties props(S3HashOf(file), 0, file.size(), 0, false);
  ASSERT_EQ(FS::Succeeded, WriteFrom(fs, file, start, 1 << 20));
  ASSERT_EQ(FS::Succeeded, fs->FinishFileImpl(&props));
  std::string read;
  ASSERT_EQ(FS::Succeeded, Download(fs, path, 0, file.size(), file.size(), &props, &read));
  EXPECT_TRUE(read == file);
}

class S3TransferServersTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error;
    bucket_ = testing_env::NewBucket(
        server(), "tr-" + GetParam() + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(bucket_.empty());
  }
  const S3Server& server() const { return testing_env::SharedS3Server(GetParam()); }
  bool multipart_etags() const { return GetParam() == "moto"; }

  std::string bucket_;
};

// Sizes at the single-PUT limit and one past it, and a file of three parts
// written in pieces that cross the part boundaries; each read back whole,
// and in a range, with the version the upload gave.
TEST_P(S3TransferServersTest, UploadsAndReadsBack) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  struct Case {
    size_t size;
    size_t piece;
    size_t parts;  // 0: one PUT
  };
  for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 0}, Case{kPart, 256 * 1024, 0},
                        Case{kPart + 1, 256 * 1024, 2}, Case{2 * kPart + 300000, 1000003, 3}}) {
    SCOPED_TRACE(c.size);
    const std::string bytes = Pattern(c.size, static_cast<uint32_t>(c.size));
    const std::string path = "dir/f" + std::to_string(c.size) + ".bin";
    FS::FileProperties props(S3HashOf(bytes), 0, c.size, 0, false);
    testing_env::LogWatch upload_log;
    ASSERT_EQ(FS::Succeeded, Upload(fs.get(), path, bytes, &props, c.piece)) << upload_log.Text();
    const HashS3& remote = props.hash.GetHashS3();
    if (c.parts > 0 && multipart_etags()) {
      EXPECT_TRUE(remote.md5.IsZero());
      EXPECT_EQ("-" + std::to_string(c.parts) + "\"", remote.etag.substr(remote.etag.size() - 3));
    } else {
      EXPECT_EQ(S3HashOf(bytes).GetHashS3().md5, remote.md5);
    }
    std::string read;
    testing_env::LogWatch log;
    ASSERT_EQ(FS::Succeeded, Download(fs.get(), path, 0, c.size, c.size, &props, &read))
        << log.Text();
    EXPECT_TRUE(read == bytes) << read.size();
    if (c.size > 200) {
      ASSERT_EQ(FS::Succeeded, Download(fs.get(), path, 100, 200, c.size, &props, &read));
      EXPECT_EQ(bytes.substr(100, 100), read);
    }
  }
  std::string out;
  ASSERT_EQ(0, RunS3Tool(server(), {"get", bucket_, "dir/f5242882.bin",
                                    testing_env::MakeTempDir("get") + "/x"}, &out));
}

// A version that is not the one expected is a conflict on the first bytes.
TEST_P(S3TransferServersTest, ReadOfAnotherVersionIsAConflict) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  ASSERT_EQ(0, RunS3Tool(server(), {"put-bytes", bucket_, "v.txt", "version two"}));
  FS::FileProperties props(S3HashOf("version one"), 0, 11, 0, false);
  testing_env::LogWatch log;
  std::string read;
  EXPECT_EQ(FS::Conflict, Download(fs.get(), "v.txt", 0, 11, 11, &props, &read));
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(log.Contains("Unexpected content received: expected_etag=\"" +
                           S3HashOf("version one").GetHashS3().md5.ToHexString(true) + "\""));
  EXPECT_EQ(s3::RemoteFileSystemS3::LastError::kChanged, fs->GetLastError().finding);
  // The file system goes on: the right version reads.
  props.hash = S3HashOf("version two");
  EXPECT_EQ(FS::Succeeded, Download(fs.get(), "v.txt", 0, 11, 11, &props, &read));
  EXPECT_EQ("version two", read);
  // A missing object is a conflict too; the server's error document says
  // why.
  EXPECT_EQ(FS::Conflict, Download(fs.get(), "gone.txt", 0, 5, 5, &props, &read));
  const s3::RemoteFileSystemS3::LastError& error = fs->GetLastError();
  EXPECT_EQ(404, error.http_status);
  EXPECT_EQ("NoSuchKey", error.code);
  EXPECT_EQ(s3::RemoteFileSystemS3::LastError::kNoFinding, error.finding);
}

// An upload interrupted in its third part resumes, in another file system
// of the account, at the end of the second; a changed file starts afresh.
TEST_P(S3TransferServersTest, InterruptedUploadResumesFromTheLastCompletedPart) {
  const std::string bytes = Pattern(3 * kPart + 1000, 7);
  const SomeHash hash = S3HashOf(bytes);
  s3::RemoteFileSystemFactoryS3Base factory("");
  auto open = [&](std::unique_ptr<RemoteFileSystemS3>* fs) {
    testing_env::PrepareEngineFor(server());
    auto processors = std::make_shared<URLProcessorFactoryImpl>("korvo-test", "client");
    processors->SetAuthInfo(std::make_shared<AuthCookieS3>(CloudServiceId::kS3, bucket_,
                                                           server().access_key,
                                                           server().secret_key,
                                                           server().region, server().endpoint));
    fs->reset(static_cast<RemoteFileSystemS3*>(factory.Create()));
    ASSERT_TRUE((*fs)->Connect(processors));
    (*fs)->Start();
  };
  std::unique_ptr<RemoteFileSystemS3> first;
  open(&first);
  FS::FileProperties props(hash, 0, bytes.size(), 0, false);
  FS::OverwriteControl control;
  uint64_t start = 0;
  first->SetUploadPartDigests(PartsOf(bytes));
  ASSERT_EQ(FS::Succeeded,
            first->CreateFileImpl(control, "big.bin", &props, bytes.size(), 0, &start, nullptr));
  // Two parts and a half.
  const std::string head = bytes.substr(0, 2 * kPart + kPart / 2);
  ASSERT_EQ(FS::Succeeded, WriteFrom(first.get(), head, 0, 300000));
  EXPECT_EQ(FS::Succeeded, first->InterruptImpl());
  first->SetFileHashToResumeInterruptedUpload(hash);
  first->Disconnect();

  std::unique_ptr<RemoteFileSystemS3> second;
  open(&second);
  testing_env::LogWatch log;
  second->SetUploadPartDigests(PartsOf(bytes));
  ASSERT_EQ(FS::Succeeded,
            second->CreateFileImpl(control, "big.bin", &props, bytes.size(), 0, &start, nullptr));
  EXPECT_EQ(2 * kPart, start);
  EXPECT_TRUE(log.Contains("Resumed upload session for file \"big.bin\", size = " +
                           std::to_string(bytes.size()) + ", offset: " +
                           std::to_string(2 * kPart) + "."));
  // A resumed upload interrupted again is kept again, under its hash.
  ASSERT_EQ(FS::Succeeded, WriteFrom(second.get(), head, start, 300000));
  EXPECT_EQ(FS::Succeeded, second->InterruptImpl());
  second->SetFileHashToResumeInterruptedUpload(hash);
  second->SetUploadPartDigests(PartsOf(bytes));
  ASSERT_EQ(FS::Succeeded,
            second->CreateFileImpl(control, "big.bin", &props, bytes.size(), 0, &start, nullptr));
  EXPECT_EQ(2 * kPart, start);
  ASSERT_EQ(FS::Succeeded, WriteFrom(second.get(), bytes, start, 256 * 1024));
  ASSERT_EQ(FS::Succeeded, second->FinishFileImpl(&props));
  std::string read;
  ASSERT_EQ(FS::Succeeded, Download(second.get(), "big.bin", 0, bytes.size(), bytes.size(),
                                     &props, &read));
  EXPECT_TRUE(read == bytes);

  // Interrupted again, then the file changes: no resume, a new upload.
  second->SetUploadPartDigests(PartsOf(bytes));
  ASSERT_EQ(FS::Succeeded,
            second->CreateFileImpl(control, "big.bin", &props, bytes.size(), 0, &start, nullptr));
  ASSERT_EQ(FS::Succeeded, WriteFrom(second.get(), head, 0, 300000));
  EXPECT_EQ(FS::Succeeded, second->InterruptImpl());
  second->SetFileHashToResumeInterruptedUpload(hash);
  const std::string changed = Pattern(bytes.size(), 8);
  FS::FileProperties changed_props(S3HashOf(changed), 0, changed.size(), 0, false);
  ASSERT_EQ(FS::Succeeded, second->CreateFileImpl(control, "big.bin", &changed_props,
                                                   changed.size(), 0, &start, nullptr));
  EXPECT_EQ(0u, start);
  EXPECT_TRUE(log.Contains("Hash of \"big.bin\" changed between uploads, expected "));
  if (GetParam() == "moto") {
    EXPECT_TRUE(log.Contains("Aborted the upload of \"big.bin\" that will not be resumed."));
  }
  ASSERT_EQ(FS::Succeeded, WriteFrom(second.get(), changed, 0, 256 * 1024));
  ASSERT_EQ(FS::Succeeded, second->FinishFileImpl(&changed_props));
  ASSERT_EQ(FS::Succeeded, Download(second.get(), "big.bin", 0, changed.size(), changed.size(),
                                     &changed_props, &read));
  EXPECT_TRUE(read == changed);
}

// Every part completed before the run ended (killed between the last part
// and the completion, or the completion failed): the next run goes straight
// to the completion, never past the file's end.
TEST_P(S3TransferServersTest, ResumeWithEveryPartDoneOnlyCompletes) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  const std::string bytes = Pattern(2 * kPart + 1000, 11);
  uint64_t start = 0;
  ASSERT_EQ(FS::Succeeded, OpenUpload(fs.get(), "all.bin", bytes, &start));
  StopAfterSending(fs.get(), bytes, bytes);
  ASSERT_EQ(FS::Succeeded, OpenUpload(fs.get(), "all.bin", bytes, &start));
  EXPECT_EQ(bytes.size(), start);
  FinishAndReadBack(fs.get(), "all.bin", bytes, start);
}

// Parts that were read from another version of the file (edited during the
// upload, restored since: same size, same whole hash) are never resumed: the
// old upload goes and the object is exactly the file.
TEST_P(S3TransferServersTest, PartsOfAnotherVersionAreNotResumed) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  const std::string file = Pattern(2 * kPart + 1000, 12);
  const std::string edited = Pattern(file.size(), 13);
  uint64_t start = 0;
  // A caller that gave no part digests sent the edited bytes under the hash
  // the file had when it was hashed.
  ASSERT_EQ(FS::Succeeded, OpenUpload(fs.get(), "v.bin", file, &start, /*with_digests=*/false));
  StopAfterSending(fs.get(), file, edited.substr(0, kPart + 10));
  testing_env::LogWatch log;
  ASSERT_EQ(FS::Succeeded, OpenUpload(fs.get(), "v.bin", file, &start));
  EXPECT_EQ(0u, start);
  EXPECT_TRUE(log.Contains("are not known to hold the file's bytes, upload not resumed."));
  FinishAndReadBack(fs.get(), "v.bin", file, start);
}

// Bytes that are not the ones hashed never become the object: the last
// bytes of a single PUT or of a part are held back when what was read differs
// from what was hashed (and S3 refuses a body its Content-MD5 does not match).
TEST_P(S3TransferServersTest, BytesThatChangedAfterHashingAreRefused) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  uint64_t start = 0;
  for (const size_t size : {size_t{1000}, size_t{kPart + 1000}}) {
    SCOPED_TRACE(size);
    const std::string hashed = Pattern(size, 14);
    const std::string sent = Pattern(size, 15);
    FS::FileProperties props(S3HashOf(hashed), 0, size, 0, false);
    const std::string path = "torn" + std::to_string(size) + ".bin";
    ASSERT_EQ(FS::Succeeded, OpenUpload(fs.get(), path, hashed, &start));
    FS::Result result = WriteFrom(fs.get(), sent, 0, 1 << 20);
    if (result == FS::Succeeded) result = fs->FinishFileImpl(&props);
    EXPECT_EQ(FS::Conflict, result);
    fs->InterruptImpl();
    std::string out;
    RunS3Tool(server(), {"list", bucket_}, &out);
    EXPECT_EQ(std::string::npos, out.find(path)) << out;
  }
}

// Objects are stored as binary data, whichever way they are uploaded.
TEST_P(S3TransferServersTest, UploadsAreOctetStreams) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  for (const size_t size : {size_t{10}, size_t{kPart + 10}}) {
    SCOPED_TRACE(size);
    const std::string bytes = Pattern(size, 16);
    FS::FileProperties props(S3HashOf(bytes), 0, size, 0, false);
    const std::string path = "typed" + std::to_string(size);
    ASSERT_EQ(FS::Succeeded, Upload(fs.get(), path, bytes, &props));
    std::string out;
    ASSERT_EQ(0, RunS3Tool(server(), {"head", bucket_, path}, &out));
    EXPECT_NE(std::string::npos, out.find("\"content_type\": \"application/octet-stream\""))
        << out;
  }
}

// Refusals before anything is sent, and a finish that is early.
TEST_P(S3TransferServersTest, OverflowsAndShortUploads) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  const std::string bytes = Pattern(kPart + 10);
  FS::FileProperties props(S3HashOf(bytes), 0, bytes.size(), 0, false);
  FS::OverwriteControl control;
  uint64_t start = 0;
  testing_env::LogWatch log;
  ASSERT_EQ(FS::Succeeded,
            fs->CreateFileImpl(control, "short.bin", &props, bytes.size(), 0, &start, nullptr));
  ASSERT_EQ(FS::Succeeded, WriteFrom(fs.get(), bytes.substr(0, kPart), 0, 1 << 20));
  EXPECT_EQ(FS::Failed, fs->FinishFileImpl(&props));
  EXPECT_TRUE(log.Contains("Written only " + std::to_string(kPart) + "of " +
                           std::to_string(bytes.size()) +
                           " file, not completing multipart upload."));
  ASSERT_EQ(FS::Succeeded,
            fs->CreateFileImpl(control, "over.bin", &props, bytes.size(), 0, &start, nullptr));
  EXPECT_EQ(FS::Fatal, WriteFrom(fs.get(), bytes + "more", 0, bytes.size() + 4));
  EXPECT_TRUE(log.Contains("Write overflow; size=" + std::to_string(bytes.size()) +
                           ", actual_offset=" + std::to_string(bytes.size() + 4) + "."));
  std::string out;
  ASSERT_EQ(0, RunS3Tool(server(), {"list", bucket_}, &out));
  EXPECT_EQ(std::string::npos, out.find("short.bin"));
  EXPECT_EQ(std::string::npos, out.find("over.bin"));
}

// How often |needle| occurs in |text|.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Several parts in flight: a stop after the first part completed keeps the
// completed ones (gaps and all); the next upload of the file sends exactly
// the missing parts, and the object is the file, with no upload left.
TEST_P(S3TransferServersTest, PartsInFlightResumeOnlyWhatIsMissing) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  const std::string bytes = Pattern(6 * kPart + 1000, 23);
  const std::string local = testing_env::MakeTempDir("parts") + "/p.bin";
  testing_env::WriteFile(local, bytes);
  RemoteFileSystemS3* const s3 = fs.get();
  FS::FileProperties props(S3HashOf(bytes), 0, bytes.size(), 0, false);
  EXPECT_EQ(FS::Stopped, s3->UploadFileInParts(local, "p.bin", bytes.size(), &props, PartsOf(bytes),
                                               4, [s3](uint64_t done, bool) {
                                                 if (done > 0) s3->Stop();
                                               }));
  s3->Start();
  auto shared = std::static_pointer_cast<s3::RemoteFileSystemS3SharedData>(s3->GetSharedData());
  s3::UploadSession stored;
  ASSERT_TRUE(shared->journal.Find("p.bin", &stored));
  std::set<uint32_t> done;
  for (const auto& [number, etag] : stored.parts) done.insert(number);
  ASSERT_FALSE(done.empty());
  ASSERT_LT(done.size(), 7u);

  testing_env::LogWatch log;
  bool resumed = false;
  props = FS::FileProperties(S3HashOf(bytes), 0, bytes.size(), 0, false);
  ASSERT_EQ(FS::Succeeded,
            s3->UploadFileInParts(local, "p.bin", bytes.size(), &props, PartsOf(bytes), 4,
                                  [&resumed](uint64_t, bool again) { resumed |= again; }))
      << log.Text();
  EXPECT_TRUE(resumed);
  for (uint32_t number = 1; number <= 7; ++number) {
    EXPECT_EQ(done.count(number) ? 0u : 1u,
              Occurrences(log.Text(), "?partNumber=" + std::to_string(number) + "&"))
        << number;
  }
  std::string read;
  ASSERT_EQ(FS::Succeeded, Download(s3, "p.bin", 0, bytes.size(), bytes.size(), &props, &read));
  EXPECT_TRUE(read == bytes);
  // moto lists unfinished uploads; the s3rver fork does not.
  const bool lists_uploads = GetParam() == "moto";
  std::string uploads;
  if (lists_uploads) {
    ASSERT_EQ(0, RunS3Tool(server(), {"uploads", bucket_}, &uploads));
    EXPECT_EQ("", uploads);
  }
  EXPECT_FALSE(shared->journal.Find("p.bin", &stored));
  // A file changed since it was hashed never becomes the object: the
  // upload ends at the part that differs and is aborted.
  std::string changed = bytes;
  changed[3 * kPart + 7] ^= 1;
  testing_env::WriteFile(local, changed);
  props = FS::FileProperties(S3HashOf(bytes), 0, bytes.size(), 0, false);
  EXPECT_EQ(FS::Conflict, s3->UploadFileInParts(local, "q.bin", bytes.size(), &props,
                                                PartsOf(bytes), 4, nullptr));
  EXPECT_EQ(RemoteFileSystemS3::LastError::kSourceChanged, s3->GetLastError().finding);
  if (lists_uploads) {
    ASSERT_EQ(0, RunS3Tool(server(), {"uploads", bucket_}, &uploads));
    EXPECT_EQ("", uploads);
  }
  EXPECT_FALSE(shared->journal.Find("q.bin", &stored));
}

// The upload of a file still being hashed: each part waits for its digest.
// A stop meanwhile keeps the parts sent, noted without the file's hash, and
// the next upload takes them by their digests and sends only the others. A
// hashing that finds the file changed in size aborts the upload.
TEST_P(S3TransferServersTest, PartsGoOutWhileTheFileIsHashed) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  const std::string bytes = Pattern(6 * kPart + 1000, 29);
  const std::string local = testing_env::MakeTempDir("hashing") + "/h.bin";
  testing_env::WriteFile(local, bytes);
  RemoteFileSystemS3* const s3 = fs.get();
  auto shared = std::static_pointer_cast<s3::RemoteFileSystemS3SharedData>(s3->GetSharedData());
  const std::vector<HashBase<16>> digests = PartsOf(bytes);
  ASSERT_EQ(7u, digests.size());

  {
    // The hashing reached three parts and goes no further; the stop comes
    // once they are in the bucket, while the other senders wait.
    s3::PartDigestFeed hashing(bytes.size());
    for (int i = 0; i < 3; ++i) hashing.Add(digests[i]);
    FS::FileProperties props;
    EXPECT_EQ(FS::Stopped, s3->UploadFileInParts(local, "h.bin", &props, &hashing, 4,
                                                 [s3](uint64_t done, bool) {
                                                   if (done == 3 * kPart) s3->Stop();
                                                 }));
    s3->Start();
  }
  s3::UploadSession stored;
  ASSERT_TRUE(shared->journal.Find("h.bin", &stored));
  EXPECT_TRUE(stored.fileHash.IsZero());
  std::set<uint32_t> done;
  for (const auto& [number, etag] : stored.parts) done.insert(number);
  EXPECT_EQ((std::set<uint32_t>{1, 2, 3}), done);

  FS::FileProperties uploaded;
  {
    // The next run hashes the file on a thread while the upload waits.
    testing_env::LogWatch log;
    s3::PartDigestFeed hashing(bytes.size());
    std::thread hasher([&] {
      for (const HashBase<16>& digest : digests) hashing.Add(digest);
      hashing.Finish(S3HashOf(bytes));
    });
    bool resumed = false;
    EXPECT_EQ(FS::Succeeded,
              s3->UploadFileInParts(local, "h.bin", &uploaded, &hashing, 4,
                                    [&resumed](uint64_t, bool again) { resumed |= again; }))
        << log.Text();
    hashing.Abandon();
    hasher.join();
    EXPECT_TRUE(resumed);
    for (uint32_t number = 1; number <= 7; ++number) {
      EXPECT_EQ(number <= 3 ? 0u : 1u,
                Occurrences(log.Text(), "?partNumber=" + std::to_string(number) + "&"))
          << number;
    }
  }
  std::string read;
  ASSERT_EQ(FS::Succeeded, Download(s3, "h.bin", 0, bytes.size(), bytes.size(), &uploaded, &read));
  EXPECT_TRUE(read == bytes);
  EXPECT_FALSE(shared->journal.Find("h.bin", &stored));

  {
    // Two parts hashed, then the file turned out to be of another size.
    s3::PartDigestFeed hashing(bytes.size());
    hashing.Add(digests[0]);
    hashing.Add(digests[1]);
    hashing.Fail(FS::Conflict);
    FS::FileProperties props;
    EXPECT_EQ(FS::Conflict, s3->UploadFileInParts(local, "g.bin", &props, &hashing, 4, nullptr));
    EXPECT_EQ(RemoteFileSystemS3::LastError::kSourceChanged, s3->GetLastError().finding);
  }
  EXPECT_FALSE(shared->journal.Find("g.bin", &stored));
  std::string uploads;
  ASSERT_EQ(0, RunS3Tool(server(), {"uploads", bucket_}, &uploads));
  EXPECT_EQ("", uploads);
}

INSTANTIATE_TEST_SUITE_P(Servers, S3TransferServersTest, ::testing::Values("moto", "s3rver"),
                         [](const auto& info) { return info.param; });

// moto keeps keys with "." and ".." segments as themselves (the s3rver fork
// maps them onto its data folder), and knows which uploads are gone.
class S3MotoServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error;
    bucket_ = testing_env::NewBucket(
        server(), std::string("mo-") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(bucket_.empty());
  }
  const S3Server& server() const { return testing_env::SharedS3Server("moto"); }

  std::string bucket_;
};

// A key that another client made with ".." in it is listed, read, renamed
// and deleted as itself; the object its segments would resolve to is never
// touched.
TEST_F(S3MotoServersTest, DotSegmentKeysAreThemselves) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  ASSERT_EQ(0, RunS3Tool(server(), {"put-bytes", bucket_, "victim", "precious", "--then",
                                    "put-bytes", bucket_, "x/../victim", "dots"}));
  RemoteFileSystem::FolderListing listing;
  ASSERT_EQ(FS::Succeeded, fs->GetFolderListing("x/..", &listing));
  ASSERT_EQ(1u, listing.files.size());
  EXPECT_EQ("victim", listing.files[0].first);
  FS::FileProperties props = listing.files[0].second;
  std::string read;
  ASSERT_EQ(FS::Succeeded, Download(fs.get(), "x/../victim", 0, 4, 4, &props, &read));
  EXPECT_EQ("dots", read);
  auto root = FolderNode::MakeRoot();
  ASSERT_TRUE(root->CreateFile("victim", nullptr, 4, props.hash, 0, 0, false, false));
  FS::OverwriteControl control;
  ASSERT_EQ(FS::Succeeded, fs->RenameFileImpl(*root->GetFile("victim", false), control,
                                              "x/../victim", control, "y/../moved", nullptr));
  EXPECT_EQ(FS::Succeeded, fs->DeleteFileImpl(control, "y/../moved"));
  std::string out;
  ASSERT_EQ(0, RunS3Tool(server(), {"list", bucket_}, &out));
  EXPECT_NE(std::string::npos, out.find("{\"key\": \"victim\"")) << out;
  EXPECT_EQ(std::string::npos, out.find("x/../victim")) << out;
  EXPECT_EQ(std::string::npos, out.find("moved")) << out;
  ASSERT_EQ(0, RunS3Tool(server(), {"head", bucket_, "victim"}, &out));
  EXPECT_NE(std::string::npos, out.find("\"size\": 8")) << out;
}

// A stored upload that the server no longer has (aborted, expired, finished
// by another process) is dropped, and the same run uploads afresh.
TEST_F(S3MotoServersTest, AnUploadTheServerForgotStartsAfresh) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  const std::string bytes = Pattern(2 * kPart + 10, 17);
  uint64_t start = 0;
  ASSERT_EQ(FS::Succeeded, OpenUpload(fs.get(), "gone.bin", bytes, &start));
  StopAfterSending(fs.get(), bytes, bytes.substr(0, kPart + 5));
  auto shared =
      std::static_pointer_cast<s3::RemoteFileSystemS3SharedData>(fs->GetSharedData());
  s3::UploadSession stored;
  ASSERT_TRUE(shared->journal.Find("gone.bin", &stored));
  ASSERT_EQ(0, RunS3Tool(server(), {"abort", bucket_, "gone.bin", stored.uploadId}));

  testing_env::LogWatch log;
  ASSERT_EQ(FS::Succeeded, OpenUpload(fs.get(), "gone.bin", bytes, &start));
  EXPECT_EQ(0u, start);
  EXPECT_TRUE(log.Contains("The server no longer has the upload of \"gone.bin\""));
  FinishAndReadBack(fs.get(), "gone.bin", bytes, start);
  EXPECT_FALSE(shared->journal.Find("gone.bin", &stored));
}

// The session store: at most 100, the oldest evicted (and aborted), and a
// journal that a new shared data of the account starts from.
TEST(S3SessionStoreTest, CapacityAndJournal) {
  const std::string dir = testing_env::MakeTempDir("journal");
  const std::string journal = dir + "/uploads.json";
  s3::RemoteFileSystemS3SharedData shared;
  ASSERT_TRUE(shared.journal.SetPath(journal));
  for (int i = 0; i < 100; ++i) {
    s3::UploadSession session;
    session.uploadId = "u" + std::to_string(i);
    session.totalSize = 3 * kPart;
    session.nextPartNumber = 2;
    session.parts.emplace_back(1, "\"e1\"");
    session.partDigests.push_back(HashBase<16>::FromHexString("0cc175b9c0f1b6a831c399e269772661"));
    session.fileHash = S3HashOf("file " + std::to_string(i)).GetHashS3();
    std::vector<std::pair<std::string, s3::UploadSession>> evicted;
    shared.journal.Store("k" + std::to_string(i), session, &evicted);
    EXPECT_TRUE(evicted.empty());
  }
  struct stat st = {};
  ASSERT_EQ(0, ::stat(journal.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(std::string::npos, testing_env::ReadFile(journal).find("KVSECRET"));
  s3::UploadSession extra;
  extra.uploadId = "u100";
  extra.totalSize = 1;
  extra.fileHash = S3HashOf("x").GetHashS3();
  std::vector<std::pair<std::string, s3::UploadSession>> evicted;
  shared.journal.Store("k100", extra, &evicted);
  ASSERT_EQ(1u, evicted.size());
  // The oldest goes.
  EXPECT_EQ("k0", evicted[0].first);
  EXPECT_EQ(100u, shared.journal.Count());
  s3::UploadSession gone;
  EXPECT_FALSE(shared.journal.Find(evicted[0].first, &gone));

  // Another process of the account starts with the same sessions.
  s3::RemoteFileSystemS3SharedData later;
  ASSERT_TRUE(later.journal.SetPath(journal));
  ASSERT_EQ(100u, later.journal.Count());
  s3::UploadSession taken;
  ASSERT_TRUE(later.journal.Take("k5", &taken));
  EXPECT_EQ("u5", taken.uploadId);
  EXPECT_EQ(2u, taken.nextPartNumber);
  ASSERT_EQ(1u, taken.parts.size());
  EXPECT_EQ("\"e1\"", taken.parts[0].second);
  EXPECT_EQ(S3HashOf("file 5").GetHashS3(), taken.fileHash);
  EXPECT_EQ("0CC175B9C0F1B6A831C399E269772661", taken.partDigests[0].ToHexString());
  // Parts completed out of order (several in flight) leave gaps: kept.
  s3::UploadSession gaps = taken;
  gaps.parts = {{1, "\"e1\""}, {3, "\"e3\""}};
  gaps.partDigests = {taken.partDigests[0], taken.partDigests[0]};
  gaps.nextPartNumber = 4;
  later.journal.Store("gaps", gaps, &evicted);
  s3::UploadSession read_back;
  ASSERT_TRUE(later.journal.Find("gaps", &read_back));
  EXPECT_EQ(gaps.parts, read_back.parts);
  // A damaged journal is reported, moved aside for the user, and starts
  // empty.
  testing_env::WriteFile(journal, "{not json");
  s3::RemoteFileSystemS3SharedData damaged;
  testing_env::LogWatch log;
  std::string moved;
  EXPECT_TRUE(damaged.journal.SetPath(journal, &moved));
  EXPECT_EQ(0u, damaged.journal.Count());
  EXPECT_TRUE(log.Contains("is damaged"));
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ("{not json", testing_env::ReadFile(moved));
}

// Two processes of the account share the journal: neither loses what the
// other stored, and neither takes an upload that a running process holds.
// Taking every upload (an account that goes away aborts them) gives also
// those no resume can take, for their upload ids.
TEST(S3SessionStoreTest, TakeAllGivesEveryUploadToAbort) {
  const std::string journal = testing_env::MakeTempDir("journal-all") + "/uploads.json";
  s3::RemoteFileSystemS3SharedData shared;
  ASSERT_TRUE(shared.journal.SetPath(journal));
  s3::UploadSession readable;
  readable.uploadId = "fine";
  readable.totalSize = 3 * kPart;
  readable.fileHash = S3HashOf("a").GetHashS3();
  s3::UploadSession unreadable = readable;
  unreadable.uploadId = "parts-out-of-order";
  unreadable.parts = {{2, "\"e2\""}, {1, "\"e1\""}};
  unreadable.partDigests.resize(2);
  unreadable.nextPartNumber = 3;
  std::vector<std::pair<std::string, s3::UploadSession>> evicted;
  shared.journal.Store("a", readable, &evicted);
  shared.journal.Store("b", unreadable, &evicted);
  s3::UploadSession found;
  EXPECT_FALSE(shared.journal.Find("b", &found));
  s3::RemoteFileSystemS3SharedData other;
  ASSERT_TRUE(other.journal.SetPath(journal));
  std::vector<std::string> ids;
  for (const auto& [key, session] : other.journal.TakeAll()) ids.push_back(session.uploadId);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ((std::vector<std::string>{"fine", "parts-out-of-order"}), ids);
  EXPECT_EQ(0u, other.journal.Count());
}

TEST(S3SessionStoreTest, TheJournalIsSharedSafely) {
  const std::string dir = testing_env::MakeTempDir("journal-shared");
  const std::string journal = dir + "/uploads.json";
  auto session_of = [](int i) {
    s3::UploadSession session;
    session.uploadId = "u" + std::to_string(i);
    session.totalSize = 3 * kPart;
    session.fileHash = S3HashOf("f" + std::to_string(i)).GetHashS3();
    return session;
  };
  {
    // Each writer re-reads under the lock: every store survives.
    s3::UploadJournal one, two;
    ASSERT_TRUE(one.SetPath(journal));
    ASSERT_TRUE(two.SetPath(journal));
    std::thread first([&] {
      for (int i = 0; i < 30; ++i) one.Store("a" + std::to_string(i), session_of(i), nullptr);
    });
    std::thread second([&] {
      for (int i = 0; i < 30; ++i) two.Store("b" + std::to_string(i), session_of(i), nullptr);
    });
    first.join();
    second.join();
    EXPECT_EQ(60u, one.Count());
    EXPECT_EQ(60u, two.Count());
  }
  // An entry that a running process holds (this test's parent) is not
  // taken; one whose process is gone is.
  const std::string live = platform::ProcessTag(getppid());
  ASSERT_FALSE(live.empty());
  std::string text = testing_env::ReadFile(journal);
  const std::string held = "\"uploadId\":\"u1\"";
  ASSERT_NE(std::string::npos, text.find(held));
  text.replace(text.find(held), held.size(), held + ",\"owner\":\"" + live + "\"");
  const std::string dead = "\"uploadId\":\"u2\"";
  text.replace(text.find(dead), dead.size(), dead + ",\"owner\":\"1:1\"");
  // And an entry this version cannot read stays as it is.
  text.replace(text.find("{", 1) + 1, 0, "\"odd\":{\"uploadId\":7},");
  testing_env::WriteFile(journal, text);
  s3::UploadJournal later;
  ASSERT_TRUE(later.SetPath(journal));
  s3::UploadSession taken;
  EXPECT_FALSE(later.Take("a1", &taken));
  ASSERT_TRUE(later.Take("a2", &taken));
  EXPECT_EQ("u2", taken.uploadId);
  // Taken, it is this process's: a second taker does not get it too.
  s3::UploadJournal again;
  ASSERT_TRUE(again.SetPath(journal));
  EXPECT_FALSE(again.Take("a2", &taken));
  later.Store("new", session_of(99), nullptr);
  EXPECT_NE(std::string::npos, testing_env::ReadFile(journal).find("\"odd\":{\"uploadId\":7}"));
  EXPECT_EQ(62u, later.Count());
}

// ------------------------------------------------------ faults on demand

const S3Server& Scripted() { return testing_env::SharedS3Server("s3script"); }

std::string ScriptedBucket(const std::string& kind) {
  static int counter = 0;
  return kind + ".tr" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// A part answered with an error status fails the write; 408 is the
// service saying the upload is too slow.
TEST(S3TransferScriptedServersTest, PartAnswersThatFailTheUpload) {
  ASSERT_TRUE(Scripted().ok()) << Scripted().error;
  for (const int status : {500, 503, 408, 403}) {
    SCOPED_TRACE(status);
    const std::string bucket = ScriptedBucket("upload-" + std::to_string(status));
    S3FileSystemOn fs(Scripted(), bucket);
    ASSERT_TRUE(fs.connected());
    const std::string bytes = Pattern(kPart + 5);
    FS::FileProperties props(S3HashOf(bytes), 0, bytes.size(), 0, false);
    testing_env::LogWatch log;
    EXPECT_EQ(FS::Failed, Upload(fs.get(), "f.bin", bytes, &props));
    EXPECT_TRUE(log.Contains("Writing failed, response code: \"" + std::to_string(status) +
                             "\", "))
        << log.Text();
    EXPECT_TRUE(log.Contains("Failed write upload session data"));
  }
}

// Fail and Fatal lines are counted as metrics: a failed request is told by
// every layer it passes, but counted once.
TEST(S3TransferScriptedServersTest, OneFailureCountsOnce) {
  ASSERT_TRUE(Scripted().ok()) << Scripted().error;
  const std::string small = "small";
  const std::string big = Pattern(kPart + 5);
  auto root = FolderNode::MakeRoot();
  ASSERT_TRUE(root->CreateFile("a", nullptr, small.size(), S3HashOf(small), 0, 0, false, false));
  const FileNode& file = *root->GetFile("a", false);
  const auto full_tree = [](RemoteFileSystemS3* fs) {
    auto tree = FolderNode::MakeRoot();
    uint64_t files = 0, folders = 0;
    return fs->GetFullTree(tree.get(), &files, &folders);
  };
  const auto upload_big = [&big](RemoteFileSystemS3* fs) {
    FS::FileProperties props(S3HashOf(big), 0, big.size(), 0, false);
    return Upload(fs, "a", big, &props);
  };
  struct Case {
    const char* kind;  // What the scripted bucket does.
    const char* what;
    std::function<FS::Result(RemoteFileSystemS3*)> run;
    FS::Result result;
  };
  const Case cases[] = {
      {"status-500", "listing",
       [](RemoteFileSystemS3* fs) {
         RemoteFileSystem::FolderListing listing;
         return fs->GetFolderListing("a", &listing);
       },
       FS::Failed},
      {"status-500", "full tree", full_tree, FS::Failed},
      {"status-500", "folder",
       [](RemoteFileSystemS3* fs) {
         FS::FolderProperties props;
         return fs->CreateFolderImpl("a", &props);
       },
       FS::Failed},
      {"status-500", "delete",
       [](RemoteFileSystemS3* fs) { return fs->DeleteFileImpl(FS::OverwriteControl(), "a"); },
       FS::Failed},
      {"status-500", "link",
       [](RemoteFileSystemS3* fs) {
         std::string link;
         return fs->GetPublicLink("a", &link);
       },
       FS::Failed},
      {"status-500", "rename",
       [&file](RemoteFileSystemS3* fs) {
         FS::OverwriteControl control;
         return fs->MoveFileImpl(file, control, "a", control, "b");
       },
       FS::Failed},
      {"status-500", "read",
       [&small](RemoteFileSystemS3* fs) {
         FS::FileProperties props(S3HashOf(small), 0, small.size(), 0, false);
         std::string got;
         return Download(fs, "a", 0, small.size(), small.size(), &props, &got);
       },
       FS::Failed},
      {"status-500", "put",
       [&small](RemoteFileSystemS3* fs) {
         FS::FileProperties props(S3HashOf(small), 0, small.size(), 0, false);
         return Upload(fs, "a", small, &props);
       },
       FS::Failed},
      {"status-500", "multipart upload", upload_big, FS::Failed},
      {"upload-500", "part", upload_big, FS::Failed},
      {"keyerror-1", "key error", full_tree, FS::Fatal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3FileSystemOn fs(Scripted(), ScriptedBucket(c.kind));
    ASSERT_TRUE(fs.connected());
    testing_env::LogWatch log;
    EXPECT_EQ(c.result, c.run(fs.get()));
    EXPECT_EQ(1u, log.fails() + log.fatals()) << log.Text();
  }
}

// A large object read in ranges fetched at once is the object; a range
// asked for after the object was replaced is refused (never bytes of two
// versions), and so is a version that is not the object's.
TEST(S3RangesServersTest, RangesAtOnceNeverMixTwoVersions) {
  for (const char* kind : {"s3rver", "moto"}) {
    SCOPED_TRACE(kind);
    const S3Server& server = testing_env::SharedS3Server(kind);
    ASSERT_TRUE(server.ok()) << server.error;
    const std::string bucket = testing_env::NewBucket(server, std::string("ranges-") + kind);
    const std::string dir = testing_env::MakeTempDir("ranges");
    const std::string one = Pattern(10 * RemoteFileSystemS3::kParallelReadSize / 4 + 77, 5);
    std::string two = one;
    two[two.size() - 1] ^= 1;
    testing_env::WriteFile(dir + "/one", one);
    testing_env::WriteFile(dir + "/two", two);
    ASSERT_EQ(0, RunS3Tool(server, {"put", bucket, "big", dir + "/one"}));
    S3FileSystemOn fs(server, bucket);
    ASSERT_TRUE(fs.connected());
    fs->SetReadTransfers(4);
    FS::FileProperties props(S3HashOf(one), 0, one.size(), 0, false);
    std::string read;
    testing_env::LogWatch log;
    ASSERT_EQ(FS::Succeeded, Download(fs.get(), "big", 0, one.size(), one.size(), &props, &read))
        << log.Text();
    EXPECT_TRUE(read == one);
    FS::FileProperties other(S3HashOf(two), 0, two.size(), 0, false);
    EXPECT_EQ(FS::Conflict, Download(fs.get(), "big", 0, two.size(), two.size(), &other, &read));

    // One range at a time keeps three ahead of the reader: the rest is asked
    // for after the object was replaced.
    fs->SetReadTransfers(2);
    ASSERT_EQ(FS::Succeeded, fs->OpenFileForReadImpl("big", 0, one.size(), one.size(), &props));
    std::vector<uint8_t> buffer(1 << 20);
    size_t got = 0;
    ASSERT_EQ(FS::Succeeded, fs->ReadFileImpl(buffer.data(), buffer.size(), &got));
    ASSERT_EQ(0, RunS3Tool(server, {"put", bucket, "big", dir + "/two"}));
    FS::Result result = FS::Succeeded;
    uint64_t total = got;
    while (result == FS::Succeeded && got > 0) {
      result = fs->ReadFileImpl(buffer.data(), buffer.size(), &got);
      total += got;
    }
    EXPECT_EQ(FS::Conflict, result);
    EXPECT_LT(total, one.size());
    EXPECT_EQ(RemoteFileSystemS3::LastError::kChanged, fs->GetLastError().finding);
    fs->InterruptImpl();
  }
}

// Parts in flight that the server refuses for a while are each sent again
// after growing pauses, a bounded number of times; parts that stall end at
// once when stopped from another thread.
TEST(S3TransferScriptedServersTest, PartsInFlightTryAgainThenGiveUp) {
  ASSERT_TRUE(Scripted().ok()) << Scripted().error;
  const std::string bytes = Pattern(2 * kPart + 5);
  const std::string local = testing_env::MakeTempDir("parts-503") + "/p.bin";
  testing_env::WriteFile(local, bytes);
  {
    S3FileSystemOn fs(Scripted(), ScriptedBucket("upload-503"));
    ASSERT_TRUE(fs.connected());
    testing_env::LogWatch log;
    FS::FileProperties props(S3HashOf(bytes), 0, bytes.size(), 0, false);
    EXPECT_EQ(FS::Failed, fs->UploadFileInParts(local, "p.bin", bytes.size(), &props,
                                                PartsOf(bytes), 4, nullptr));
    for (const char* part : {"?partNumber=1&", "?partNumber=2&", "?partNumber=3&"}) {
      EXPECT_EQ(4u, Occurrences(log.Text(), part)) << part;
    }
    EXPECT_EQ(503, fs->GetLastError().http_status);
  }
  S3FileSystemOn fs(Scripted(), ScriptedBucket("upload-stall"));
  ASSERT_TRUE(fs.connected());
  RemoteFileSystemS3* const s3 = fs.get();
  std::thread stopper([s3] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s3->Stop();
  });
  FS::FileProperties props(S3HashOf(bytes), 0, bytes.size(), 0, false);
  EXPECT_EQ(FS::Stopped, s3->UploadFileInParts(local, "p.bin", bytes.size(), &props, PartsOf(bytes),
                                               4, nullptr));
  stopper.join();
}

// A stalled part and a stalled read end at once when stopped from another
// thread; the interrupted upload is kept for the next one.
TEST(S3TransferScriptedServersTest, StopEndsStalledPartsAndReads) {
  ASSERT_TRUE(Scripted().ok()) << Scripted().error;
  const std::string bucket = ScriptedBucket("upload-stall");
  S3FileSystemOn fs(Scripted(), bucket);
  ASSERT_TRUE(fs.connected());
  const std::string bytes = Pattern(kPart + 5);
  const SomeHash hash = S3HashOf(bytes);
  FS::FileProperties props(hash, 0, bytes.size(), 0, false);
  std::thread stopper([&fs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    fs->Stop();
  });
  EXPECT_EQ(FS::Stopped, Upload(fs.get(), "f.bin", bytes, &props));
  stopper.join();
  fs->SetFileHashToResumeInterruptedUpload(hash);
  auto shared =
      std::static_pointer_cast<s3::RemoteFileSystemS3SharedData>(fs->GetSharedData());
  {
    s3::UploadSession stored;
    ASSERT_TRUE(shared->journal.Find("f.bin", &stored));
    EXPECT_EQ("up+1/=", stored.uploadId);
  }
  // Interrupting the stopped write, as the transfer does after a failure,
  // keeps the caller's stop: the next request is refused until Start().
  fs->InterruptImpl();
  FS::FolderProperties folder;
  EXPECT_EQ(FS::Stopped, fs->CreateFolderImpl("after-stop", &folder));
  fs->Start();

  S3FileSystemOn reader(Scripted(), ScriptedBucket("read-stall"));
  std::thread read_stopper([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    reader->Stop();
  });
  std::string read;
  FS::FileProperties any;
  EXPECT_EQ(FS::Stopped, Download(reader.get(), "f", 0, 1000, 1000, &any, &read));
  read_stopper.join();
}

// A connection reset in the middle of a part fails the upload as a network
// failure; the session stays for the next attempt.
TEST(S3TransferScriptedServersTest, ResetInThePartFailsTheUpload) {
  ASSERT_TRUE(Scripted().ok()) << Scripted().error;
  S3FileSystemOn fs(Scripted(), ScriptedBucket("upload-reset"));
  ASSERT_TRUE(fs.connected());
  const std::string bytes = Pattern(kPart + 5);
  const SomeHash hash = S3HashOf(bytes);
  FS::FileProperties props(hash, 0, bytes.size(), 0, false);
  EXPECT_EQ(FS::Failed, Upload(fs.get(), "f.bin", bytes, &props));
  EXPECT_EQ(1, fs->GetFailReason());
  fs->SetFileHashToResumeInterruptedUpload(hash);
  auto shared =
      std::static_pointer_cast<s3::RemoteFileSystemS3SharedData>(fs->GetSharedData());
  s3::UploadSession stored;
  EXPECT_TRUE(shared->journal.Find("f.bin", &stored));
}

// Bodies that end early fail the read instead of passing as the object.
TEST(S3TransferScriptedServersTest, BodiesCutShortFailTheRead) {
  ASSERT_TRUE(Scripted().ok()) << Scripted().error;
  for (const char* kind : {"read-reset", "read-short"}) {
    SCOPED_TRACE(kind);
    S3FileSystemOn fs(Scripted(), ScriptedBucket(kind));
    ASSERT_TRUE(fs.connected());
    std::string read;
    FS::FileProperties any;
    EXPECT_EQ(FS::Failed, Download(fs.get(), "f", 0, 1000, 1000, &any, &read));
    EXPECT_LE(read.size(), 500u);
  }
}

// A download whose connection ends before the announced length fails as a
// network failure, not as a conflict, and leaves no file behind.
TEST(S3TransferScriptedServersTest, ADownloadCutShortIsANetworkFailure) {
  ASSERT_TRUE(Scripted().ok()) << Scripted().error;
  for (const char* kind : {"read-reset", "read-short"}) {
    SCOPED_TRACE(kind);
    S3FileSystemOn fs(Scripted(), ScriptedBucket(kind));
    ASSERT_TRUE(fs.connected());
    const std::string dir = testing_env::MakeTempDir("cut-short");
    LocalDiskFileSystem disk(dir);
    disk.Start();
    HashS3 version;
    version.md5 = HashBase<16>::FromHexString("0cc175b9c0f1b6a831c399e269772661");
    FS::FileProperties props(SomeHash(version), 0, 1000, 0, false);
    const SynchronizerBasic::SideResult copied = SynchronizerBasic::SyncFile(
        nullptr, "f", fs.get(), &props, "f", &disk, true, FS::OverwriteControl(), nullptr);
    EXPECT_EQ(FS::Failed, copied.result);
    EXPECT_EQ(SynchronizerBasic::SideResult::kSource, copied.side);
    EXPECT_EQ(1, fs->GetFailReason());
    std::string out;
    testing_env::RunCommand("ls -A '" + dir + "'", &out);
    EXPECT_EQ("", out);
  }
}

// A server that ignores Range sends the object from its first byte: the
// read fails rather than put those bytes at the range's offset.
TEST(S3TransferScriptedServersTest, ARangeTheServerIgnoredFailsTheRead) {
  ASSERT_TRUE(Scripted().ok()) << Scripted().error;
  S3FileSystemOn fs(Scripted(), ScriptedBucket("read-norange"));
  ASSERT_TRUE(fs.connected());
  std::string read;
  FS::FileProperties any;
  testing_env::LogWatch log;
  EXPECT_EQ(FS::Failed, Download(fs.get(), "f", 100, 200, 1000, &any, &read));
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(log.Contains("The answer does not hold the bytes 100-199 of 1000, status 200"));
  // The whole object still reads.
  EXPECT_EQ(FS::Succeeded, Download(fs.get(), "f", 0, 1000, 1000, &any, &read));
  EXPECT_EQ(1000u, read.size());
}

}  // namespace
