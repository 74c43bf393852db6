// The write queue against a model of a local folder: random sequences of
// what programs do to a drive (create, write, append, truncate, close,
// fsync, renames of files and folders over existing names, unlink while
// open, reads), mixed with another client's writes, requests the fault
// front fails and crashes, run on the drive's own API with its own
// uploader. After each sequence every handle closes, the queue drains, and
// the bucket must hold exactly what the model holds, except that:
//   - what was never committed (closed, fsynced) before a crash is gone;
//   - a conflict copy may appear only in a sequence where another client
//     wrote, and a file another client wrote may hold either's bytes, or
//     after a crash, holding a content the file committed before it (see
//     crashed_tags_);
//   - no multipart upload is left.
// Each case runs KORVO_MODEL_SEQUENCES sequences (default 25) from the
// seed KORVO_MODEL_SEED (default fixed); a failure prints the steps that
// led to it and KORVO_MODEL_ONLY=SEED, which runs that sequence alone.

#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/hash/hash_calculator.h"
#include "core/tree/file_tree.h"
#include "drive/drive.h"
#include "services/s3/remote_file_system_s3.h"
#include "tests/drive/drive_fixture.h"
#include "tests/support/log_watch.h"
#include "tests/support/s3_servers.h"

namespace {

using drive::Drive;

struct ModelFile {
  std::string content;    // What a read shows.
  std::string committed;  // What a crash leaves.
  bool committed_once = false;
  bool tainted = false;   // Another client wrote it: its bytes are either's.
  bool orphan = false;    // Unlinked or renamed over: it has no name.
  std::vector<std::string> history;  // Every content committed.
  // The file it was renamed over before anything of it was committed: a
  // crash drops it, and the name may show what that one had.
  std::shared_ptr<ModelFile> replaced;

  void Commit() {
    committed = content;
    committed_once = true;
    history.push_back(content);
    replaced.reset();
  }
};
using FilePtr = std::shared_ptr<ModelFile>;

struct Handle {
  FilePtr file;
  uint64_t inode = 0;
  std::shared_ptr<Drive::OpenFile> open;
};

struct Mix {
  bool faults = false;
  bool other_client = false;
};

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}
bool Below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' &&
         path.compare(0, folder.size(), folder) == 0;
}
bool IsConflictCopy(const std::string& path) {
  return path.find(" (conflict ") != std::string::npos;
}

std::string Md5Hex(const std::string& bytes) {
  auto calculator = SomeHash::CreateCalculator(SomeHash::S3);
  calculator->Begin();
  calculator->Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return calculator->Finish().GetHashS3().md5.ToHexString();
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The ETag the drive's uploads give |bytes|: their MD5, or for a multipart
// upload the MD5 of the parts' MD5s and "-N".
std::string ExpectedTag(const std::string& bytes) {
  if (bytes.size() <= s3::RemoteFileSystemS3::kSinglePutLimit) return Lower(Md5Hex(bytes));
  const uint64_t part = s3::RemoteFileSystemS3::PartSizeFor(bytes.size());
  std::string digests;
  size_t parts = 0;
  for (uint64_t at = 0; at < bytes.size(); at += part, ++parts) {
    const auto digest = HashBase<16>::FromHexString(Md5Hex(bytes.substr(at, part)));
    digests.append(reinterpret_cast<const char*>(digest.data), sizeof(digest.data));
  }
  return Lower(Md5Hex(digests)) + "-" + std::to_string(parts);
}

// The tag a listing gives: the MD5, or the entity tag when it is not one.
std::string ListedTag(const SomeHash& hash) {
  const HashS3& s3 = hash.GetHashS3();
  if (!s3.md5.IsZero()) return Lower(s3.md5.ToHexString());
  std::string tag = s3.etag;
  tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
  return Lower(tag);
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// Failures the front can give, each a few times at most: the drive must
// get through them all.
const char* const kFaultRules[] = {
    R"([{"kind": "put", "nth": %N, "times": %T, "action": "status", "status": 500}])",
    R"([{"kind": "put", "nth": %N, "action": "lose", "status": 500}])",
    R"([{"kind": "copy", "nth": %N, "times": %T, "action": "status", "status": 503}])",
    R"([{"kind": "copy", "nth": %N, "action": "error200"}])",
    R"([{"kind": "delete", "nth": %N, "times": %T, "action": "status", "status": 500}])",
    R"([{"kind": "delete", "nth": %N, "action": "lose", "status": 500}])",
    R"([{"kind": "get", "nth": %N, "action": "status", "status": 500}])",
    R"([{"kind": "list", "nth": %N, "action": "status", "status": 503}])",
    R"([{"kind": "head", "nth": %N, "action": "status", "status": 500}])",
    R"([{"kind": "part", "nth": %N, "times": %T, "action": "status", "status": 500}])",
    R"([{"kind": "complete", "nth": %N, "action": "lose", "status": 500}])",
};

class DriveModelServersTest : public drive_testing::DriveServersTest {
 protected:
  class Sequence;

  // Runs the sequences of one case, each in a bucket of its own.
  void RunSequences(const Mix& mix, uint64_t salt);
};

// One sequence: the drive, the model, and the steps between them.
class DriveModelServersTest::Sequence {
 public:
  Sequence(DriveModelServersTest* test, uint64_t seed, Mix mix)
      : t_(test), random_(seed), mix_(mix) {}

  // False once the drive and the model disagreed (a failure is added).
  bool Run();
  std::string Trace() const { return trace_.str(); }

 private:
  // ---- the drive.
  void StartDrive();
  bool Crash();
  uint64_t Resolve(const std::string& path);
  // Runs |op| again while the front's failures make it fail (a program
  // that tries again), at most a few times.
  int Retry(const std::function<int()>& op);
  bool Check(const std::string& what, int result, std::initializer_list<int> allowed);

  // ---- steps. Each returns false once the sequence failed.
  bool Step();
  bool Create();
  bool OpenExisting();
  bool WriteSome(bool append);
  bool Truncate();
  bool Close(size_t index);
  bool Fsync();
  bool RenameFile();
  bool RenameFolder();
  bool Unlink();
  bool MakeFolder();
  bool RemoveFolder();
  bool ReadBack();
  bool List();
  bool OtherClient();
  void Fault();
  bool Drain();
  bool BucketMatches(std::string* why);

  // ---- the model.
  std::vector<std::string> FilePaths() const;
  std::vector<std::string> FolderPaths(bool with_root) const;
  bool Occupied(const std::string& path) const {
    return files_.count(path) != 0 || folders_.count(path) != 0;
  }
  bool EmptyFolder(const std::string& folder) const;
  void Forget(const std::string& path);
  // Takes another client's object at |path| into the model.
  void Adopt(const std::string& path);
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(random_)];
  }
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  std::string Bytes(size_t size);
  void Note(const std::string& step) { trace_ << "  " << step << "\n"; }

  DriveModelServersTest* const t_;
  std::mt19937_64 random_;
  const Mix mix_;
  Drive* drive_ = nullptr;
  std::map<std::string, FilePtr> files_;
  std::set<std::string> folders_;
  std::vector<Handle> handles_;
  bool other_wrote_ = false;
  // The tags of every content committed before a crash. A crash while an
  // upload is in flight, of a file changed since, leaves the next run a
  // version it cannot tell from another client's: it keeps a conflict copy
  // of its own content (a known gap: the tags sent are not journaled).
  std::set<std::string> crashed_tags_;
  // Names another client wrote: its object may stay there whatever the
  // drive did with its own file of that name.
  std::set<std::string> other_paths_;
  bool faulty_ = false;  // A fault rule was set.
  int others_ = 0;
  std::ostringstream trace_;
};

void DriveModelServersTest::RunSequences(const Mix& mix, uint64_t salt) {
  // KORVO_MODEL_ONLY: the one sequence of that seed (a failure names it).
  const uint64_t only = EnvNumber("KORVO_MODEL_ONLY", 0);
  const uint64_t count = only != 0 ? 1 : EnvNumber("KORVO_MODEL_SEQUENCES", 25);
  const uint64_t first = EnvNumber("KORVO_MODEL_SEED", 20261214) * 1000 + salt;
  // The buckets in one go: one process of the tool.
  std::vector<std::string> buckets;
  std::vector<std::string> args;
  for (uint64_t i = 0; i < count; ++i) {
    // Unique to this process and case, as the server outlives both.
    buckets.push_back("korvo-model-" + std::to_string(getpid()) + "-" + std::to_string(salt) +
                      "-" + std::to_string(i));
    if (!args.empty()) args.push_back("--then");
    args.insert(args.end(), {"mkbucket", buckets.back()});
  }
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), args));
  const std::string dir = dir_;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t seed = only != 0 ? only : first + i * 7919;
    UseBucket(buckets[i]);
    dir_ = dir + "/" + std::to_string(i);
    std::filesystem::create_directories(dir_);
    // As korvo mount has it: the multipart uploads a crash or a stop
    // interrupted are resumed or aborted through the account's journal.
    std::string moved;
    ASSERT_TRUE(factory_->GetS3SharedData()->journal.SetPath(dir_ + "/uploads.json", &moved));
    testing_env::LogWatch log;
    Sequence sequence(this, seed, mix);
    if (!sequence.Run()) {
      ADD_FAILURE() << "the sequence KORVO_MODEL_ONLY=" << seed << " went:\n"
                    << sequence.Trace() << (only != 0 ? "its log:\n" + log.Text() : "");
      break;
    }
  }
  // No multipart upload left in any of them.
  args.clear();
  for (const std::string& bucket : buckets) {
    if (!args.empty()) args.push_back("--then");
    args.insert(args.end(), {"uploads", bucket});
  }
  std::string uploads;
  EXPECT_EQ(0, testing_env::RunS3Tool(server(), args, &uploads));
  EXPECT_EQ("", uploads);
}

// ------------------------------------------------------------- the drive

void DriveModelServersTest::Sequence::StartDrive() {
  size_t resumed = 0;
  // Uploads soon after a close or at once; folders listed once a minute,
  // so that another client's write is seen only when an upload meets it.
  const auto write_back = std::chrono::milliseconds(Below(2) == 0 ? 0 : 150);
  drive_ = t_->MakeWritableDrive(write_back, &resumed, drive::Uploader(), 1 << 30,
                                 std::chrono::seconds(60));
}

bool DriveModelServersTest::Sequence::Crash() {
  Note("crash");
  // As a kill leaves it: uploads stop where they are, and the handles go
  // without a close (nothing they wrote since their last commit stays).
  drive_->StopWrites(std::chrono::milliseconds(0));
  t_->drive_.reset();
  handles_.clear();
  t_->journal_.reset();
  for (const auto& [path, file] : files_) {
    for (const std::string& content : file->history) crashed_tags_.insert(ExpectedTag(content));
  }
  // Names whose file a crash drops, but which may show what the file
  // renamed over them had committed.
  std::map<std::string, std::vector<std::string>> unsure;
  std::set<std::string> adopt;
  for (auto it = files_.begin(); it != files_.end();) {
    ModelFile& file = *it->second;
    if (!file.committed_once && file.tainted) {
      // Another client's object may be under its name.
      adopt.insert(it->first);
      it = files_.erase(it);
      continue;
    }
    if (!file.committed_once) {
      std::vector<std::string> could;
      for (FilePtr up = file.replaced; up; up = up->replaced) {
        could.insert(could.end(), up->history.begin(), up->history.end());
      }
      if (!could.empty()) unsure[it->first] = std::move(could);
      it = files_.erase(it);
      continue;
    }
    file.content = file.committed;
    ++it;
  }
  StartDrive();
  for (const std::string& path : adopt) {
    if (Resolve(path) != 0) Adopt(path);
  }
  for (const auto& [path, could] : unsure) {
    const uint64_t inode = Resolve(path);
    if (inode == 0) continue;
    auto file = std::make_shared<ModelFile>();
    if (!Check("cat " + path, Retry([&] { return t_->ReadAll(drive_, inode, &file->content); }),
               {0})) {
      return false;
    }
    if (std::find(could.begin(), could.end(), file->content) == could.end()) {
      ADD_FAILURE() << path << " came back with " << file->content.size()
                    << " bytes no file of that name had";
      return false;
    }
    Note("  " + path + " is back with what the file renamed over it had");
    file->Commit();
    files_[path] = file;
  }
  return true;
}

uint64_t DriveModelServersTest::Sequence::Resolve(const std::string& path) {
  uint64_t inode = Drive::kRootInode;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    Drive::PathInfo info;
    if (Retry([&] { return drive_->Lookup(inode, path.substr(at, end - at), &info); }) != 0) {
      return 0;
    }
    inode = info.inode;
    at = end + 1;
  }
  return inode;
}

int DriveModelServersTest::Sequence::Retry(const std::function<int()>& op) {
  int result = op();
  for (int i = 0; i < 4 && faulty_ && result == EIO; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result = op();
  }
  return result;
}

bool DriveModelServersTest::Sequence::Check(const std::string& what, int result,
                                            std::initializer_list<int> allowed) {
  for (int ok : allowed) {
    if (result == ok) return true;
  }
  ADD_FAILURE() << what << " gave " << result << " (" << std::strerror(result) << ")";
  return false;
}

// ---------------------------------------------------------------- steps

bool DriveModelServersTest::Sequence::Run() {
  StartDrive();
  if (mix_.faults) Fault();
  const size_t steps = 10 + Below(30);
  for (size_t i = 0; i < steps; ++i) {
    if (!Step()) return false;
  }
  return Drain();
}

bool DriveModelServersTest::Sequence::Step() {
  const size_t roll = Below(100);
  if (roll < 14) return Create();
  if (roll < 20) return OpenExisting();
  if (roll < 34) return WriteSome(false);
  if (roll < 40) return WriteSome(true);
  if (roll < 44) return Truncate();
  if (roll < 56) return handles_.empty() ? true : Close(Below(handles_.size()));
  if (roll < 60) return Fsync();
  if (roll < 68) return RenameFile();
  if (roll < 72) return RenameFolder();
  if (roll < 77) return Unlink();
  if (roll < 82) return MakeFolder();
  if (roll < 84) return RemoveFolder();
  if (roll < 89) return ReadBack();
  if (roll < 92) return List();
  if (roll < 95) return mix_.other_client ? OtherClient() : true;
  if (roll < 98) {
    if (mix_.faults) Fault();
    return true;
  }
  return Crash();
}

bool DriveModelServersTest::Sequence::Create() {
  static const char* const kNames[] = {"a", "b", "c"};
  const std::string path = JoinPath(Pick(FolderPaths(true)), kNames[Below(3)]);
  if (Occupied(path)) return true;
  Note("create " + path);
  // The kernel looks a name up before it makes or changes it.
  Resolve(path);
  const uint64_t parent = Resolve(ParentOf(path));
  if (!Check("the parent of " + path, parent == 0 ? ENOENT : 0, {0})) return false;
  Drive::PathInfo info;
  Handle handle;
  const int created = Retry([&] {
    return drive_->Create(parent, NameOf(path), O_RDWR | O_CREAT | O_EXCL, &info, &handle.open);
  });
  if (created == EEXIST && other_paths_.count(path) != 0) {
    Adopt(path);
    return true;
  }
  if (!Check("create " + path, created, {0})) return false;
  handle.inode = info.inode;
  handle.file = std::make_shared<ModelFile>();
  // Another client's object may be there, unknown to the drive.
  handle.file->tainted = other_paths_.count(path) != 0;
  files_[path] = handle.file;
  handles_.push_back(std::move(handle));
  return true;
}

bool DriveModelServersTest::Sequence::OpenExisting() {
  const std::vector<std::string> paths = FilePaths();
  if (paths.empty()) return true;
  const std::string path = Pick(paths);
  Note("open " + path);
  Handle handle;
  handle.inode = Resolve(path);
  if (!Check("the inode of " + path, handle.inode == 0 ? ENOENT : 0, {0})) return false;
  handle.file = files_[path];
  bool keep = false;
  const int opened =
      Retry([&] { return drive_->Open(handle.inode, O_RDWR, &handle.open, &keep); });
  if (!Check("open " + path, opened, {0})) return false;
  handles_.push_back(std::move(handle));
  return true;
}

std::string DriveModelServersTest::Sequence::Bytes(size_t size) {
  std::string bytes(size, '\0');
  const char tag = static_cast<char>('A' + Below(26));
  for (size_t i = 0; i < size; ++i) bytes[i] = i % 16 == 0 ? tag : static_cast<char>('a' + Below(26));
  return bytes;
}

bool DriveModelServersTest::Sequence::WriteSome(bool append) {
  if (handles_.empty()) return true;
  Handle& handle = handles_[Below(handles_.size())];
  ModelFile& file = *handle.file;
  // Now and then a file over one PUT: a multipart upload.
  const size_t roll = Below(60);
  const size_t size = roll == 0 ? (5 << 20) + Below(1 << 20)
                      : roll < 8 ? 20000 + Below(60000)
                                 : 1 + Below(64);
  const uint64_t offset = append ? file.content.size() : Below(file.content.size() + 8);
  const std::string bytes = Bytes(size);
  Note((append ? "append " : "write ") + std::to_string(size) + " at " + std::to_string(offset) +
       " (inode " + std::to_string(handle.inode) + ")");
  const int wrote =
      Retry([&] { return drive_->Write(handle.open.get(), offset, bytes.data(), bytes.size()); });
  if (!Check("write", wrote, {0})) return false;
  if (file.content.size() < offset + size) file.content.resize(offset + size, '\0');
  file.content.replace(offset, size, bytes);
  return true;
}

bool DriveModelServersTest::Sequence::Truncate() {
  // Through a handle (ftruncate) or a name (truncate).
  if (!handles_.empty() && Below(2) == 0) {
    Handle& handle = handles_[Below(handles_.size())];
    const size_t size = Below(handle.file->content.size() + 40);
    Note("ftruncate inode " + std::to_string(handle.inode) + " to " + std::to_string(size));
    const int done =
        Retry([&] { return drive_->SetSize(handle.inode, handle.open.get(), size); });
    if (!Check("ftruncate", done, {0})) return false;
    handle.file->content.resize(size, '\0');
    return true;
  }
  const std::vector<std::string> paths = FilePaths();
  if (paths.empty()) return true;
  const std::string path = Pick(paths);
  FilePtr file = files_[path];
  const size_t size = Below(file->content.size() + 40);
  Note("truncate " + path + " to " + std::to_string(size));
  const uint64_t inode = Resolve(path);
  if (!Check("the inode of " + path, inode == 0 ? ENOENT : 0, {0})) return false;
  const int done = Retry([&] { return drive_->SetSize(inode, nullptr, size); });
  if (!Check("truncate " + path, done, {0})) return false;
  file->content.resize(size, '\0');
  // No handle writes it: the truncate is committed at once.
  bool open = false;
  for (const Handle& handle : handles_) open = open || handle.file == file;
  if (!open) file->Commit();
  return true;
}

bool DriveModelServersTest::Sequence::Close(size_t index) {
  Handle handle = handles_[index];
  handles_.erase(handles_.begin() + static_cast<long>(index));
  Note("close inode " + std::to_string(handle.inode));
  const int flushed = drive_->Flush(handle.open.get());
  drive_->Release(handle.open.get());
  if (!Check("close", flushed, {0})) return false;
  handle.file->Commit();
  return true;
}

bool DriveModelServersTest::Sequence::Fsync() {
  if (handles_.empty()) return true;
  Handle& handle = handles_[Below(handles_.size())];
  Note("fsync inode " + std::to_string(handle.inode));
  const int synced = drive_->Fsync(handle.open.get());
  // Committed either way; EIO only while the server fails.
  if (!Check("fsync", synced, {0, faulty_ || handle.file->tainted ? EIO : 0})) return false;
  handle.file->Commit();
  return true;
}

void DriveModelServersTest::Sequence::Adopt(const std::string& path) {
  Note("  " + path + " shows another client's object");
  auto file = std::make_shared<ModelFile>();
  file->tainted = true;
  file->committed_once = true;
  files_[path] = file;
}

void DriveModelServersTest::Sequence::Forget(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  it->second->orphan = true;
  files_.erase(it);
}

bool DriveModelServersTest::Sequence::RenameFile() {
  const std::vector<std::string> paths = FilePaths();
  if (paths.empty()) return true;
  static const char* const kNames[] = {"a", "b", "c"};
  const std::string from = Pick(paths);
  const std::string to = JoinPath(Pick(FolderPaths(true)), kNames[Below(3)]);
  if (to == from || folders_.count(to) != 0) return true;
  Note("mv " + from + " " + to);
  Resolve(from);
  Resolve(to);
  const uint64_t parent = Resolve(ParentOf(from));
  const uint64_t new_parent = Resolve(ParentOf(to));
  if (!Check("the parents", parent == 0 || new_parent == 0 ? ENOENT : 0, {0})) return false;
  const int renamed = Retry([&] {
    return drive_->Rename(parent, NameOf(from), new_parent, NameOf(to), false);
  });
  const bool tainted = files_[from]->tainted || (files_.count(to) != 0 && files_[to]->tainted);
  if (tainted && renamed != 0) return true;
  if (!Check("mv " + from + " " + to, renamed, {0})) return false;
  if (!files_[from]->committed_once && files_.count(to) != 0) files_[from]->replaced = files_[to];
  Forget(to);
  files_[to] = files_[from];
  files_.erase(from);
  if (other_paths_.count(to) != 0) files_[to]->tainted = true;
  return true;
}

bool DriveModelServersTest::Sequence::RenameFolder() {
  if (folders_.empty()) return true;
  static const char* const kNames[] = {"d", "e"};
  const std::string from = Pick(FolderPaths(false));
  const std::string to = JoinPath(Pick(FolderPaths(true)), kNames[Below(2)]);
  if (to == from || ::Below(to, from) || files_.count(to) != 0) return true;
  if (folders_.count(to) != 0 && !EmptyFolder(to)) return true;
  Note("mv " + from + "/ " + to + "/");
  Resolve(from);
  Resolve(to);
  const uint64_t parent = Resolve(ParentOf(from));
  const uint64_t new_parent = Resolve(ParentOf(to));
  if (!Check("the parents", parent == 0 || new_parent == 0 ? ENOENT : 0, {0})) return false;
  const int renamed =
      drive_->Rename(parent, NameOf(from), new_parent, NameOf(to), false);
  if (renamed != 0) {
    if (!Check("mv " + from + "/ " + to + "/", renamed, {faulty_ ? EIO : 0})) return false;
    // Some keys may have moved: the next run finishes the rename, or it
    // never began. Which one, the next run shows.
    if (!Crash()) return false;
    const bool target = Resolve(to) != 0;
    if (target) folders_.insert(to); else folders_.erase(to);
    if (Resolve(from) != 0) {
      Note("  not renamed");
      return true;
    }
    if (!Check("the renamed folder " + to, target ? 0 : ENOENT, {0})) return false;
  }
  std::map<std::string, FilePtr> files;
  for (auto& [path, file] : files_) {
    files[path == from || ::Below(path, from) ? to + path.substr(from.size()) : path] = file;
  }
  files_ = std::move(files);
  std::set<std::string> folders;
  for (const std::string& path : folders_) {
    folders.insert(path == from || ::Below(path, from) ? to + path.substr(from.size()) : path);
  }
  folders_ = std::move(folders);
  return true;
}

bool DriveModelServersTest::Sequence::Unlink() {
  const std::vector<std::string> paths = FilePaths();
  if (paths.empty()) return true;
  const std::string path = Pick(paths);
  Note("rm " + path);
  Resolve(path);
  const uint64_t parent = Resolve(ParentOf(path));
  if (!Check("the parent of " + path, parent == 0 ? ENOENT : 0, {0})) return false;
  const int removed = Retry([&] { return drive_->Unlink(parent, NameOf(path)); });
  if (!Check("rm " + path, removed, {0})) return false;
  Forget(path);
  return true;
}

bool DriveModelServersTest::Sequence::MakeFolder() {
  static const char* const kNames[] = {"d", "e"};
  const std::vector<std::string> parents = FolderPaths(true);
  const std::string parent_path = Pick(parents);
  if (std::count(parent_path.begin(), parent_path.end(), '/') >= 1) return true;
  const std::string path = JoinPath(parent_path, kNames[Below(2)]);
  if (Occupied(path)) return true;
  Note("mkdir " + path);
  Resolve(path);
  const uint64_t parent = Resolve(parent_path);
  if (!Check("the parent of " + path, parent == 0 ? ENOENT : 0, {0})) return false;
  Drive::PathInfo info;
  const int made = Retry([&] { return drive_->MakeFolder(parent, NameOf(path), &info); });
  if (!Check("mkdir " + path, made, {0})) return false;
  folders_.insert(path);
  return true;
}

bool DriveModelServersTest::Sequence::RemoveFolder() {
  std::vector<std::string> empty;
  for (const std::string& folder : folders_) {
    if (EmptyFolder(folder)) empty.push_back(folder);
  }
  if (empty.empty()) return true;
  const std::string path = Pick(empty);
  Note("rmdir " + path);
  Resolve(path);
  const uint64_t parent = Resolve(ParentOf(path));
  if (!Check("the parent of " + path, parent == 0 ? ENOENT : 0, {0})) return false;
  const int removed = Retry([&] { return drive_->RemoveFolder(parent, NameOf(path)); });
  if (!Check("rmdir " + path, removed, {0})) return false;
  folders_.erase(path);
  return true;
}

bool DriveModelServersTest::Sequence::ReadBack() {
  // Through an open handle, or a new one.
  std::string got;
  FilePtr file;
  if (!handles_.empty() && Below(2) == 0) {
    Handle& handle = handles_[Below(handles_.size())];
    file = handle.file;
    Note("read inode " + std::to_string(handle.inode));
    std::vector<char> buffer(1 << 16);
    for (;;) {
      size_t count = 0;
      const int read = Retry([&] {
        return drive_->Read(handle.open.get(), got.size(), buffer.size(), buffer.data(), &count);
      });
      if (file->tainted && read != 0) return true;
      if (!Check("read", read, {0})) return false;
      if (count == 0) break;
      got.append(buffer.data(), count);
    }
  } else {
    const std::vector<std::string> paths = FilePaths();
    if (paths.empty()) return true;
    const std::string path = Pick(paths);
    file = files_[path];
    Note("cat " + path);
    const uint64_t inode = Resolve(path);
    if (!Check("the inode of " + path, inode == 0 ? ENOENT : 0, {0})) return false;
    const int read = Retry([&] { return t_->ReadAll(drive_, inode, &got); });
    if (file->tainted && read != 0) return true;
    if (!Check("cat " + path, read, {0})) return false;
  }
  if (file->tainted || got == file->content) return true;
  ADD_FAILURE() << "read " << got.size() << " bytes (" << got.substr(0, 40)
                << "…), the model holds " << file->content.size() << " ("
                << file->content.substr(0, 40) << "…)";
  return false;
}

bool DriveModelServersTest::Sequence::List() {
  const std::string folder = Pick(FolderPaths(true));
  Note("ls " + folder);
  const uint64_t inode = Resolve(folder);
  if (!Check("the inode of " + folder, inode == 0 ? ENOENT : 0, {0})) return false;
  std::vector<Drive::Entry> entries;
  if (!Check("ls " + folder, Retry([&] { return drive_->ReadFolder(inode, &entries); }), {0})) {
    return false;
  }
  std::set<std::string> shown, expected;
  for (const Drive::Entry& entry : entries) {
    if (IsConflictCopy(entry.name)) continue;
    const std::string path = JoinPath(folder, entry.name);
    // Another client's object under a name the drive's file left.
    if (!entry.info.is_directory && !Occupied(path) && other_paths_.count(path) != 0) {
      Adopt(path);
    }
    shown.insert(entry.name);
  }
  for (const auto& [path, file] : files_) {
    if (ParentOf(path) == folder) expected.insert(NameOf(path));
  }
  for (const std::string& path : folders_) {
    if (ParentOf(path) == folder) expected.insert(NameOf(path));
  }
  if (shown == expected) return true;
  std::string a, b;
  for (const std::string& name : shown) a += name + " ";
  for (const std::string& name : expected) b += name + " ";
  ADD_FAILURE() << "ls " << folder << " shows [" << a << "], the model holds [" << b << "]";
  return false;
}

bool DriveModelServersTest::Sequence::OtherClient() {
  const std::vector<std::string> paths = FilePaths();
  if (paths.empty()) return true;
  const std::string path = Pick(paths);
  Note("another client writes " + path);
  const std::string local = t_->dir_ + "/other" + std::to_string(others_++);
  testing_env::WriteFile(local, "another client's " + Bytes(10));
  std::unique_ptr<drive::FileSystemPool::Lease> lease = t_->pool_->Acquire();
  if (!Check("a file system", lease ? 0 : EIO, {0})) return false;
  drive::UploadOutcome put;
  for (int i = 0; i < 5 && put.result != FileSystem::Succeeded; ++i) {
    put = DriveServersTest::PutWhole(lease->get(), local, path, std::string(), nullptr);
  }
  if (!Check("another client's put", put.result == FileSystem::Succeeded ? 0 : EIO, {0})) {
    return false;
  }
  files_[path]->tainted = true;
  other_wrote_ = true;
  other_paths_.insert(path);
  return true;
}

void DriveModelServersTest::Sequence::Fault() {
  // One or two rules of the table, in one list.
  std::string rules;
  for (size_t i = 0, count = 1 + Below(2); i < count; ++i) {
    std::string rule = kFaultRules[Below(std::size(kFaultRules))];
    const auto put_in = [&rule](const std::string& name, const std::string& value) {
      const size_t at = rule.find(name);
      if (at != std::string::npos) rule.replace(at, name.size(), value);
    };
    put_in("%N", std::to_string(1 + Below(3)));
    put_in("%T", std::to_string(1 + Below(2)));
    rule = rule.substr(1, rule.size() - 2);
    rules += rules.empty() ? rule : ", " + rule;
  }
  const std::string rule = "[" + rules + "]";
  Note("the server fails: " + rule);
  faulty_ = true;
  EXPECT_TRUE(testing_env::SetS3Faults(t_->server(), t_->bucket_, rule));
}

// ------------------------------------------------------- the end of a run

bool DriveModelServersTest::Sequence::Drain() {
  Note("close everything and drain");
  while (!handles_.empty()) {
    if (!Close(handles_.size() - 1)) return false;
  }
  if (!t_->QueueEmpties(drive_)) {
    ADD_FAILURE() << "the queue did not empty: " << drive_->QueuedFiles() << " files left; "
                  << testing_env::S3FaultReport(t_->server(), t_->bucket_);
    return false;
  }
  std::string why;
  // Deletes a failure left owed are tried again a few seconds later.
  for (int i = 0; i < 40 && !BucketMatches(&why); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!why.empty()) {
    ADD_FAILURE() << why << "\n" << testing_env::S3FaultReport(t_->server(), t_->bucket_);
    return false;
  }
  drive_->StopWrites(std::chrono::seconds(5));
  t_->drive_.reset();
  t_->journal_.reset();
  return true;
}

bool DriveModelServersTest::Sequence::BucketMatches(std::string* why) {
  why->clear();
  std::unique_ptr<drive::FileSystemPool::Lease> lease = t_->pool_->Acquire();
  if (!lease) {
    *why = "no file system";
    return false;
  }
  auto root = FolderNode::MakeRoot();
  uint64_t file_count = 0, folder_count = 0;
  if ((*lease)->GetFullTree(root.get(), &file_count, &folder_count) != FileSystem::Succeeded) {
    *why = "the bucket cannot be listed";
    return false;
  }
  std::map<std::string, std::string> keys;  // path → MD5
  std::set<std::string> folders;
  std::vector<std::pair<const FolderNode*, std::string>> pending = {{root.get(), ""}};
  while (!pending.empty()) {
    auto [folder, path] = pending.back();
    pending.pop_back();
    for (const FileNode* file : folder->IterFiles()) {
      keys[JoinPath(path, std::string(file->GetName()))] = ListedTag(file->GetHash());
    }
    for (const FolderNode* child : folder->IterFolders()) {
      const std::string child_path = JoinPath(path, std::string(child->GetName()));
      folders.insert(child_path);
      pending.emplace_back(child, child_path);
    }
  }
  std::ostringstream out;
  for (const auto& [path, file] : files_) {
    auto it = keys.find(path);
    if (it == keys.end()) {
      out << path << " is missing; ";
    } else if (!file->tainted && it->second != ExpectedTag(file->content)) {
      out << path << " holds other bytes than its " << file->content.size() << " (\""
          << file->content.substr(0, 24) << "…\"); ";
    }
  }
  for (const auto& [path, md5] : keys) {
    if (files_.count(path) != 0) continue;
    if (other_wrote_ && (IsConflictCopy(path) || other_paths_.count(path) != 0)) continue;
    if (IsConflictCopy(path) && crashed_tags_.count(md5) != 0) continue;
    out << path << " should not be there; ";
  }
  for (const std::string& folder : folders) {
    if (folders_.count(folder) == 0) out << "the folder " << folder << " should not be there; ";
  }
  for (const std::string& folder : folders_) {
    if (folders.count(folder) == 0) out << "the folder " << folder << " is missing; ";
  }
  *why = out.str();
  return why->empty();
}

// ------------------------------------------------------------- the model

std::vector<std::string> DriveModelServersTest::Sequence::FilePaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, file] : files_) paths.push_back(path);
  return paths;
}

std::vector<std::string> DriveModelServersTest::Sequence::FolderPaths(bool with_root) const {
  std::vector<std::string> paths;
  if (with_root) paths.push_back(std::string());
  paths.insert(paths.end(), folders_.begin(), folders_.end());
  return paths;
}

bool DriveModelServersTest::Sequence::EmptyFolder(const std::string& folder) const {
  for (const auto& [path, file] : files_) {
    if (::Below(path, folder)) return false;
  }
  for (const std::string& path : folders_) {
    if (::Below(path, folder)) return false;
  }
  return true;
}

// ----------------------------------------------------------------- cases

TEST_P(DriveModelServersTest, RandomSequencesKeepThePromise) { RunSequences(Mix{}, 1); }

TEST_P(DriveModelServersTest, RandomSequencesKeepThePromiseWhileTheServerFails) {
  RunSequences(Mix{true, false}, 2);
}

TEST_P(DriveModelServersTest, RandomSequencesKeepThePromiseBesideAnotherClient) {
  RunSequences(Mix{false, true}, 3);
}

INSTANTIATE_TEST_SUITE_P(Servers, DriveModelServersTest, ::testing::Values("s3fault"),
                         [](const auto& info) { return info.param; });

}  // namespace
