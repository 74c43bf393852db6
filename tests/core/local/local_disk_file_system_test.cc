/*
 * Drives LocalDiskFileSystem, rooted at a fresh temporary folder and started in SetUp, through its
 * writes, reads, listing and item operations. A write runs CreateFileImpl or OverwriteFileImpl,
 * then WriteFileImpl in pieces, then FinishFileImpl; a read runs OpenFileForReadImpl, ReadFileImpl
 * until a zero count, then FinishFileImpl, and the fixture's Write and Read helpers keep that
 * order. The tests check that a target is replaced only by a complete, finished write, that no
 * temporary file stays after faults from FaultyLocalDisk or changes by other programs, and that
 * names the disk cannot hold are refused. Names lists folders through LocalDisk::Default, so
 * leftovers fail the exact comparisons.
 */
#include "core/local/local_disk_file_system.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash/hash_calculator.h"
#include "core/tree/file_tree.h"
#include "tests/core/local/faulty_local_disk.h"
#include "tests/core/local/lock_holder.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace {

using Result = FileSystem::Result;
using testing_env::FaultyLocalDisk;
using testing_env::LockHolder;

// A failed lstat is recorded as a test failure, but a zeroed stat is still returned and the caller
// compares against it.
struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

bool Exists(const std::string& path) {
  struct stat st = {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in |dir|, "." and ".." left out.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<LocalDisk::DirEntry> entries;
  // Lists through LocalDisk::Default, not through the file system under test, so hidden temporary
  // files show up as names.
  EXPECT_EQ(0, LocalDisk::Default()->ReadDirectory(dir, &entries));
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  // Sorted, so a result can be compared with a sorted vector of expected names.
  std::sort(names.begin(), names.end());
  return names;
}

// Computes a reference hash of |bytes|, either to compare with a hash the file system reports or
// to preset an OverwriteControl.
SomeHash HashOf(SomeHash::HashType type, const std::string& bytes) {
  auto calculator = SomeHash::CreateCalculator(type);
  calculator->Begin();
  calculator->Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return calculator->Finish();
}

// Each test gets a temporary folder and a started LocalDiskFileSystem rooted at it; paths given to
// |fs_| are relative to that folder, while At gives the full path for direct system calls.
class LocalDiskFileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_env::MakeTempDir("local_disk");
    fs_ = std::make_unique<LocalDiskFileSystem>(dir_);
    fs_->Start();
  }

  std::string At(const std::string& path) const { return dir_ + "/" + path; }

  // Writes |bytes| to |path| through the file system in pieces of |piece|.
  Result Write(const std::string& path, const std::string& bytes, bool create,
               FileSystem::FileProperties* properties = nullptr, size_t piece = 3) {
    // Preset to 99 so the check below shows the create or overwrite set it to 0.
    uint64_t start = 99;
    FileSystem::OverwriteControl control;
    // The length of |bytes| is announced up front; the write fails when the bytes written differ
    // from it.
    Result result = create ? fs_->CreateFileImpl(control, path, properties, bytes.size(), 0,
                                                 &start, nullptr)
                           : fs_->OverwriteFileImpl(control, path, properties, bytes.size(), 0,
                                                    &start);
    if (result != FileSystem::Succeeded) return result;
    EXPECT_EQ(0u, start);
    // With |piece| 3, "hello world" goes as "hel", "lo ", "wor" and "ld", so a write of several
    // calls is exercised.
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const std::string part = bytes.substr(at, piece);
      result = fs_->WriteFileImpl(reinterpret_cast<const uint8_t*>(part.data()), part.size());
      if (result != FileSystem::Succeeded) return result;
    }
    return fs_->FinishFileImpl(properties);
  }

  // Reads [offset, end) of |path|, |properties| describing the file.
  Result Read(const std::string& path, uint64_t offset, uint64_t end, std::string* out,
              FileSystem::FileProperties* properties) {
    out->clear();
    // |properties| gives the size and time the file is expected to have; FinishFileImpl answers
    // Conflict when the file no longer matches them.
    Result result = fs_->OpenFileForReadImpl(path, offset, end, properties->size, properties);
    if (result != FileSystem::Succeeded) return result;
    // A 4-byte buffer makes every read below take several calls.
    uint8_t buffer[4];
    for (;;) {
      size_t count = 0;
      result = fs_->ReadFileImpl(buffer, sizeof(buffer), &count);
      if (result != FileSystem::Succeeded) return result;
      // A zero count marks the end of the range.
      if (count == 0) break;
      out->append(reinterpret_cast<const char*>(buffer), count);
    }
    return fs_->FinishFileImpl(properties);
  }

  // Reads a file's size, time and inode through the file system; default properties come back,
  // with a test failure, when it cannot.
  FileSystem::FileProperties PropsOf(const std::string& path) {
    auto props = fs_->ReadFilePropsImpl(path);
    EXPECT_TRUE(props.HasValue()) << path;
    return props ? props.GetValue() : FileSystem::FileProperties();
  }

  std::string dir_;
  std::unique_ptr<LocalDiskFileSystem> fs_;
};

TEST_F(LocalDiskFileSystemTest, CreatesNewFileWithFoldersTimeAndHash) {
  // A umask of 022 makes the expected mode of the new file 0644.
  const mode_t umask_was = ::umask(022);
  fs_->SetHashTypeOfWrites(SomeHash::S3);
  // The properties announce 11 bytes and the time 1600000000, which the file must carry when
  // finished.
  FileSystem::FileProperties props(SomeHash(), 0, 11, 1600000000, false);
  // Neither "a" nor "a/b" exists; the create makes them.
  EXPECT_EQ(FileSystem::Succeeded, Write("a/b/new.txt", "hello world", true, &props));
  ::umask(umask_was);

  EXPECT_EQ("hello world", testing_env::ReadFile(At("a/b/new.txt")));
  const struct stat st = StatOf(At("a/b/new.txt"));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(1600000000, st.st_mtim.tv_sec);
  // FinishFileImpl filled |props.hash| with the hash of the chosen type over the written bytes.
  EXPECT_EQ(HashOf(SomeHash::S3, "hello world"), props.hash);
  // Only the new file is in its folder: no temporary file was left.
  EXPECT_EQ(std::vector<std::string>{"new.txt"}, Names(At("a/b")));

  // The same read back through the file system.
  const FileSystem::FileProperties read = PropsOf("a/b/new.txt");
  EXPECT_EQ(11u, read.size);
  EXPECT_EQ(1600000000u, read.time);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), read.inode);
  EXPECT_FALSE(read.readonly);
}

TEST_F(LocalDiskFileSystemTest, OverwriteKeepsPermissionsAndReplacesWhole) {
  testing_env::WriteFile(At("f"), "old content, longer");
  // The mode 0600 must survive the overwrite.
  ASSERT_EQ(0, ::chmod(At("f").c_str(), 0600));
  const ino_t old_inode = StatOf(At("f")).st_ino;
  FileSystem::FileProperties props(SomeHash(), 0, 3, 1500000000, false);
  // "new" is shorter than the old content; the whole file is replaced, leaving no old bytes at its
  // end.
  EXPECT_EQ(FileSystem::Succeeded, Write("f", "new", false, &props));
  EXPECT_EQ("new", testing_env::ReadFile(At("f")));
  const struct stat st = StatOf(At("f"));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_NE(old_inode, st.st_ino);  // A new file took the name.
  EXPECT_EQ(std::vector<std::string>{"f"}, Names(dir_));
  EXPECT_TRUE(props.hash.IsEmpty());  // Nobody asked for one.
}

TEST_F(LocalDiskFileSystemTest, PreconditionsOfWrites) {
  testing_env::WriteFile(At("there"), "kept");
  FileSystem::OverwriteControl control;
  uint64_t start = 0;
  // Creating over an existing file is a Conflict.
  EXPECT_EQ(FileSystem::Conflict,
            fs_->CreateFileImpl(control, "there", nullptr, 1, 0, &start, nullptr));
  // Overwriting a file that is not there is a Conflict as well.
  EXPECT_EQ(FileSystem::Conflict, fs_->OverwriteFileImpl(control, "missing", nullptr, 1, 0,
                                                         &start));
  // An overwrite whose expected hash does not match the file on disk is refused, and the file is
  // kept.
  control.hash = HashOf(SomeHash::Vt, "something else");
  EXPECT_EQ(FileSystem::Conflict, fs_->OverwriteFileImpl(control, "there", nullptr, 1, 0,
                                                         &start));
  EXPECT_EQ("kept", testing_env::ReadFile(At("there")));
  EXPECT_EQ(std::vector<std::string>{"there"}, Names(dir_));

  // With the hash of the bytes actually on disk, the overwrite is let through.
  control.hash = HashOf(SomeHash::Vt, "kept");
  ASSERT_EQ(FileSystem::Succeeded, fs_->OverwriteFileImpl(control, "there", nullptr, 1, 0,
                                                          &start));
  EXPECT_EQ(FileSystem::Succeeded, fs_->WriteFileImpl(reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_EQ(FileSystem::Succeeded, fs_->FinishFileImpl(nullptr));
  EXPECT_EQ("x", testing_env::ReadFile(At("there")));
}

TEST_F(LocalDiskFileSystemTest, InterruptAndShortWritesLeaveTheTargetAlone) {
  testing_env::WriteFile(At("t"), "original");
  uint64_t start = 0;
  ASSERT_EQ(FileSystem::Succeeded,
            fs_->OverwriteFileImpl({}, "t", nullptr, 6, 0, &start));
  ASSERT_EQ(FileSystem::Succeeded, fs_->WriteFileImpl(reinterpret_cast<const uint8_t*>("abc"), 3));
  // The temporary file has no name while it is written.
  EXPECT_EQ(std::vector<std::string>{"t"}, Names(dir_));
  // An interrupt drops the write, and the target keeps its content.
  EXPECT_EQ(FileSystem::Succeeded, fs_->InterruptImpl());
  EXPECT_EQ(std::vector<std::string>{"t"}, Names(dir_));
  EXPECT_EQ("original", testing_env::ReadFile(At("t")));

  // Fewer bytes than announced never replace the target.
  ASSERT_EQ(FileSystem::Succeeded, fs_->OverwriteFileImpl({}, "t", nullptr, 6, 0, &start));
  ASSERT_EQ(FileSystem::Succeeded, fs_->WriteFileImpl(reinterpret_cast<const uint8_t*>("abc"), 3));
  // Three bytes of six announced: the finish fails and the target stays.
  EXPECT_EQ(FileSystem::Failed, fs_->FinishFileImpl(nullptr));
  EXPECT_EQ("original", testing_env::ReadFile(At("t")));
  EXPECT_EQ(std::vector<std::string>{"t"}, Names(dir_));
  // Nor do more.
  ASSERT_EQ(FileSystem::Succeeded, fs_->OverwriteFileImpl({}, "t", nullptr, 2, 0, &start));
  // Three bytes where two were announced: the write call itself fails.
  EXPECT_EQ(FileSystem::Failed, fs_->WriteFileImpl(reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(std::vector<std::string>{"t"}, Names(dir_));

  // A stop ends the write the same way.
  ASSERT_EQ(FileSystem::Succeeded, fs_->OverwriteFileImpl({}, "t", nullptr, 6, 0, &start));
  // A stop between writes: the next write answers Stopped.
  fs_->Stop();
  EXPECT_EQ(FileSystem::Stopped,
            fs_->WriteFileImpl(reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(std::vector<std::string>{"t"}, Names(dir_));
  EXPECT_EQ("original", testing_env::ReadFile(At("t")));
}

TEST_F(LocalDiskFileSystemTest, DiskFaultsOfWritesRemoveTheTemporaryFile) {
  struct Case {
    const char* operation;
    int nth;
    LocalDisk::Error error;
    Result expected;
    // A disk without unnamed files: the temporary file is named from the
    // start.
    bool named;
  } const kCases[] = {
      {"create", 1, LocalDisk::Error::kAccessDenied, FileSystem::AccessDenied, true},
      {"create", 1, LocalDisk::Error::kReadOnly, FileSystem::AccessDenied, true},
      {"create_unnamed", 1, LocalDisk::Error::kAccessDenied, FileSystem::AccessDenied, false},
      {"create_unnamed", 1, LocalDisk::Error::kNoSpace, FileSystem::NoSpace, false},
      {"write", 2, LocalDisk::Error::kNoSpace, FileSystem::NoSpace, false},
      {"write", 2, LocalDisk::Error::kNoSpace, FileSystem::NoSpace, true},
      {"chmod", 1, LocalDisk::Error::kBlockedByScanner, FileSystem::AccessDenied, false},
      {"settime", 1, LocalDisk::Error::kOther, FileSystem::Failed, true},
      {"sync", 1, LocalDisk::Error::kNoSpace, FileSystem::NoSpace, false},
      {"link", 1, LocalDisk::Error::kNoSpace, FileSystem::NoSpace, false},
      {"close", 1, LocalDisk::Error::kOther, FileSystem::Failed, false},
      {"close", 1, LocalDisk::Error::kOther, FileSystem::Failed, true},
      {"stat", 2, LocalDisk::Error::kOther, FileSystem::Failed, false},
      {"rename", 1, LocalDisk::Error::kAccessDenied, FileSystem::AccessDenied, false},
      {"rename", 1, LocalDisk::Error::kAccessDenied, FileSystem::AccessDenied, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.nth) +
                 (c.named ? " named" : " unnamed"));
    testing_env::WriteFile(At("target"), "before");
    FaultyLocalDisk disk;
    // Failing every create_unnamed with kNotSupported makes the file system fall back to a
    // temporary file with a name.
    if (c.named) disk.FailAll("create_unnamed", LocalDisk::Error::kNotSupported);
    // Then the table's operation fails on its nth call; with pieces of 3, the 9 bytes take three
    // writes, so "write" 2 fails the second one.
    disk.FailNth(c.operation, c.nth, c.error);
    testing_env::LogWatch log;
    FileSystem::FileProperties props(SomeHash(), 0, 9, 1600000000, false);
    // Each disk error maps to a file system result: read-only and a scanner's block both come out
    // as AccessDenied.
    EXPECT_EQ(c.expected, Write("target", "123456789", false, &props));
    // Exactly one failure is counted in the log.
    EXPECT_EQ(1u, log.fails());
    EXPECT_EQ("before", testing_env::ReadFile(At("target")));
    // The target is untouched and no temporary file is left, named or unnamed.
    EXPECT_EQ(std::vector<std::string>{"target"}, Names(dir_));
  }
  // A folder that cannot be synced: the file is in place, the caller hears
  // that it may not last.
  FaultyLocalDisk disk;
  disk.FailNth("syncdir", 1, LocalDisk::Error::kOther);
  // The target already has the new content, but the result is Failed.
  EXPECT_EQ(FileSystem::Failed, Write("target", "after", false));
  EXPECT_EQ("after", testing_env::ReadFile(At("target")));
}

// What a user does to the target while a copy is written over it stands:
// the copy ends in Conflict and leaves no temporary file.
TEST_F(LocalDiskFileSystemTest, ATargetChangedMeanwhileIsKept) {
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> change;
    std::string after;  // The target's content afterwards; "-" for none.
  } const kCases[] = {
      {"saved by rewriting in place",
       [](const std::string& target) { testing_env::WriteFile(target, "saved by the user"); },
       "saved by the user"},
      {"saved by a rename over it",
       [](const std::string& target) {
         testing_env::WriteFile(target + ".new", "before");  // Even the same bytes.
         ASSERT_EQ(0, ::rename((target + ".new").c_str(), target.c_str()));
       },
       "before"},
      {"touched, same size, a nanosecond later",
       [](const std::string& target) {
         struct stat st = StatOf(target);
         // Adds 1 ns to the modification time, wrapping 999999999 to 0 so tv_nsec stays in range;
         // either way the time differs while size and content stay the same.
         st.st_mtim.tv_nsec = st.st_mtim.tv_nsec == 999999999 ? 0 : st.st_mtim.tv_nsec + 1;
         // UTIME_OMIT leaves the access time alone; only the modification time changes.
         const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ASSERT_EQ(0, ::utimensat(AT_FDCWD, target.c_str(), times, 0));
       },
       "before"},
      {"deleted", [](const std::string& target) { ASSERT_EQ(0, ::unlink(target.c_str())); },
       "-"},
  };
  // Every change is tried against both an unnamed and a named temporary file.
  for (const bool named : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (named ? ", named temporary file" : ""));
      testing_env::WriteFile(At("target"), "before");
      FaultyLocalDisk disk;
      if (named) disk.FailAll("create_unnamed", LocalDisk::Error::kNotSupported);
      uint64_t start = 0;
      ASSERT_EQ(FileSystem::Succeeded,
                fs_->OverwriteFileImpl({}, "target", nullptr, 6, 0, &start));
      ASSERT_EQ(FileSystem::Succeeded,
                fs_->WriteFileImpl(reinterpret_cast<const uint8_t*>("copied"), 6));
      c.change(At("target"));
      testing_env::LogWatch log;
      // The finish notices the change and refuses to replace the target.
      EXPECT_EQ(FileSystem::Conflict, fs_->FinishFileImpl(nullptr));
      EXPECT_EQ(1u, log.fails());
      // For a deleted target nothing is left: neither the target nor the temporary file.
      if (c.after == "-") {
        EXPECT_FALSE(Exists(At("target")));
        EXPECT_TRUE(Names(dir_).empty());
      } else {
        EXPECT_EQ(c.after, testing_env::ReadFile(At("target")));
        EXPECT_EQ(std::vector<std::string>{"target"}, Names(dir_));
      }
    }
  }
  // Reading the target changes nothing that counts.
  testing_env::WriteFile(At("target"), "before");
  uint64_t start = 0;
  ASSERT_EQ(FileSystem::Succeeded, fs_->OverwriteFileImpl({}, "target", nullptr, 6, 0, &start));
  ASSERT_EQ(FileSystem::Succeeded,
            fs_->WriteFileImpl(reinterpret_cast<const uint8_t*>("copied"), 6));
  // Only the access time is set to now; the modification time is omitted.
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, At("target").c_str(), now, 0));
  EXPECT_EQ("before", testing_env::ReadFile(At("target")));
  // The access time is not one of the things compared, so the write goes through.
  EXPECT_EQ(FileSystem::Succeeded, fs_->FinishFileImpl(nullptr));
  EXPECT_EQ("copied", testing_env::ReadFile(At("target")));
}

// On a disk without unnamed files, the temporary files of processes killed
// while writing are removed by the next write into their folder; those of
// living writers, and files of other names, stay.
TEST_F(LocalDiskFileSystemTest, TemporaryFilesOfEndedProcessesGo) {
  FaultyLocalDisk disk;
  disk.FailAll("create_unnamed", LocalDisk::Error::kNotSupported);
  ASSERT_EQ(0, ::mkdir(At("sub").c_str(), 0755));
  const std::string killed = ".korvo-00000000000000aa.tmp";
  // |living| keeps its lock until killed further down.
  const std::string living = ".korvo-00000000000000bb.tmp";
  const std::string unlocked = ".korvo-00000000000000cc.tmp";  // Its maker took no lock.
  {
    // Creates |killed| and holds a lock on it from another process.
    LockHolder writer(At(killed), LockHolder::Kind::kCreateExclusive);
    ASSERT_TRUE(writer.locked()) << "python3 could not take the lock";
    // Killing the holder leaves the file behind with no one holding its lock.
    writer.Kill();
  }
  LockHolder writer(At(living), LockHolder::Kind::kCreateExclusive);
  ASSERT_TRUE(writer.locked()) << "python3 could not take the lock";
  // |unlocked| is a temporary file of the same pattern that nobody ever locked.
  testing_env::WriteFile(At(unlocked), "left");
  // None of these match the temporary file pattern as regular files: a name with too few digits,
  // one with an extra suffix, one of another name, a folder and a symbolic link; all must stay.
  const std::vector<std::string> others = {
      ".korvo-0123.tmp", ".korvo-00000000000000dd.tmp.keep", "other.tmp",
      ".korvo-00000000000000ee.tmp",  // A folder.
      ".korvo-00000000000000ff.tmp",  // A symbolic link.
  };
  for (size_t i = 0; i < 3; ++i) testing_env::WriteFile(At(others[i]), "theirs");
  ASSERT_EQ(0, ::mkdir(At(others[3]).c_str(), 0755));
  ASSERT_EQ(0, ::symlink(unlocked.c_str(), At(others[4]).c_str()));
  // A file of the killed one's name in "sub", which no write goes into.
  testing_env::WriteFile(At("sub/" + killed), "in another folder");

  // A write of this file system in progress: its temporary file is locked.
  uint64_t start = 0;
  // Named from the start, as create_unnamed fails on this disk.
  ASSERT_EQ(FileSystem::Succeeded, fs_->CreateFileImpl({}, "mine", nullptr, 2, 0, &start,
                                                       nullptr));
  std::vector<std::string> expected = others;
  expected.push_back(living);
  expected.push_back("sub");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> names = Names(dir_);
  // |killed| and |unlocked| are already gone, removed by the create just above; besides the
  // expected names only this write's own temporary file is there.
  ASSERT_EQ(expected.size() + 1, names.size()) << testing::PrintToString(names);
  const std::string in_progress = *std::find_if(names.begin(), names.end(), [&](auto& name) {
    return !std::binary_search(expected.begin(), expected.end(), name);
  });
  // 27 characters, the length of the temporary names above: 7 before the 16 digits and 4 after.
  EXPECT_EQ(27u, in_progress.size());

  // Another writer into the folder.
  LocalDiskFileSystem other(dir_);
  // A second file system on the same folder, standing for another writer.
  other.Start();
  uint64_t other_start = 0;
  ASSERT_EQ(FileSystem::Succeeded,
            other.CreateFileImpl({}, "theirs", nullptr, 1, 0, &other_start, nullptr));
  ASSERT_EQ(FileSystem::Succeeded, other.WriteFileImpl(reinterpret_cast<const uint8_t*>("t"), 1));
  ASSERT_EQ(FileSystem::Succeeded, other.FinishFileImpl(nullptr));
  expected.push_back(in_progress);
  expected.push_back("theirs");
  std::sort(expected.begin(), expected.end());
  // The other writer's create left the locked file of the write in progress and the file of the
  // living writer alone.
  EXPECT_EQ(expected, Names(dir_));
  EXPECT_EQ(std::vector<std::string>{killed}, Names(At("sub")));  // Not written into.

  // The write in progress was left alone.
  ASSERT_EQ(FileSystem::Succeeded, fs_->WriteFileImpl(reinterpret_cast<const uint8_t*>("ok"), 2));
  EXPECT_EQ(FileSystem::Succeeded, fs_->FinishFileImpl(nullptr));
  // The write in progress finished normally after the other writer's cleanup.
  EXPECT_EQ("ok", testing_env::ReadFile(At("mine")));

  // Once the living writer is killed, the next object that writes there
  // removes its file too.
  writer.Kill();
  // A new file system on the folder; its write is what removes the killed writer's file.
  LocalDiskFileSystem next(dir_);
  next.Start();
  ASSERT_EQ(FileSystem::Succeeded,
            next.CreateFileImpl({}, "next", nullptr, 1, 0, &other_start, nullptr));
  ASSERT_EQ(FileSystem::Succeeded, next.WriteFileImpl(reinterpret_cast<const uint8_t*>("n"), 1));
  ASSERT_EQ(FileSystem::Succeeded, next.FinishFileImpl(nullptr));
  expected = others;
  for (const char* name : {"mine", "next", "sub", "theirs"}) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  // |living| is gone, and the earlier temporary file became "mine" when finished.
  EXPECT_EQ(expected, Names(dir_));
}

TEST_F(LocalDiskFileSystemTest, NamesTheDiskCannotHold) {
  // 256 bytes, one more than a single name may have on a Linux file system.
  const std::string long_name(256, 'n');
  struct Case {
    std::string path;
    Result expected;
  } const kCases[] = {
      {"", FileSystem::BadName},
      {"/abs", FileSystem::BadName},
      {"a/../b", FileSystem::BadName},
      {"a//b", FileSystem::BadName},
      {".", FileSystem::BadName},
      {"a/", FileSystem::BadName},
      {std::string("nul\0byte", 8), FileSystem::BadName},
      {long_name, FileSystem::NameTooLong},
      {"dir/" + long_name, FileSystem::NameTooLong},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    uint64_t start = 0;
    FileSystem::FileProperties props;
    // The same name is refused the same way by a create, by an open for reading and by a read of
    // its properties.
    EXPECT_EQ(c.expected, fs_->CreateFileImpl({}, c.path, nullptr, 0, 0, &start, nullptr));
    EXPECT_EQ(c.expected, fs_->OpenFileForReadImpl(c.path, 0, 0, 0, &props));
    EXPECT_FALSE(fs_->ReadFilePropsImpl(c.path).HasValue());
  }
  // None of the refused names made anything on disk.
  EXPECT_TRUE(Names(dir_).empty());
  // 255 bytes is still a name.
  EXPECT_EQ(FileSystem::Succeeded, Write(std::string(255, 'n'), "ok", true));
}

TEST_F(LocalDiskFileSystemTest, ReadsRangesAndNoticesChanges) {
  testing_env::WriteFile(At("r"), "0123456789");
  FileSystem::FileProperties props = PropsOf("r");
  std::string got;
  EXPECT_EQ(FileSystem::Succeeded, Read("r", 0, 10, &got, &props));
  EXPECT_EQ("0123456789", got);
  // The range [3, 7) returns the four bytes "3456".
  EXPECT_EQ(FileSystem::Succeeded, Read("r", 3, 7, &got, &props));
  EXPECT_EQ("3456", got);

  FileSystem::FileProperties other_time = props;
  // Properties that differ from the file by one second of time, or by its size, make the read end
  // in Conflict.
  other_time.time += 1;
  EXPECT_EQ(FileSystem::Conflict, Read("r", 0, 10, &got, &other_time));
  FileSystem::FileProperties other_size = props;
  other_size.size = 9;
  EXPECT_EQ(FileSystem::Conflict, Read("r", 0, 9, &got, &other_size));
  // A missing file is ItemMissed.
  EXPECT_EQ(FileSystem::ItemMissed, Read("missing", 0, 10, &got, &props));

  ASSERT_EQ(0, ::symlink("r", At("link").c_str()));
  // A symbolic link is refused rather than read through.
  EXPECT_EQ(FileSystem::NotPermittedSymlink, Read("link", 0, 10, &got, &props));
}

TEST_F(LocalDiskFileSystemTest, ReadOfAFileBeingRewritten) {
  testing_env::WriteFile(At("w"), "first version");
  FileSystem::FileProperties props = PropsOf("w");
  uint8_t buffer[5];
  size_t count = 0;

  // Rewritten in place by another program: the read ends in a conflict.
  ASSERT_EQ(FileSystem::Succeeded, fs_->OpenFileForReadImpl("w", 0, props.size, props.size,
                                                           &props));
  // Five bytes read before another program rewrites the file.
  ASSERT_EQ(FileSystem::Succeeded, fs_->ReadFileImpl(buffer, sizeof(buffer), &count));
  {
    // Truncating and rewriting in place changes the file the read has open.
    std::ofstream out(At("w"), std::ios::binary | std::ios::trunc);
    out << "other";
  }
  // The finish sees the file no longer matches |props|.
  EXPECT_EQ(FileSystem::Conflict, fs_->FinishFileImpl(&props));

  // Replaced through this file system: the open file is still the old one,
  // read whole.
  props = PropsOf("w");
  ASSERT_EQ(FileSystem::Succeeded, fs_->OpenFileForReadImpl("w", 0, props.size, props.size,
                                                           &props));
  LocalDiskFileSystem writer(dir_);
  uint64_t start = 0;
  // This write replaces the file by a new one under the same name, so the descriptor the read
  // holds still reaches the old file.
  ASSERT_EQ(FileSystem::Succeeded, writer.OverwriteFileImpl({}, "w", nullptr, 3, 0, &start));
  ASSERT_EQ(FileSystem::Succeeded, writer.WriteFileImpl(reinterpret_cast<const uint8_t*>("new"), 3));
  ASSERT_EQ(FileSystem::Succeeded, writer.FinishFileImpl(nullptr));
  std::string got;
  for (;;) {
    count = 0;
    ASSERT_EQ(FileSystem::Succeeded, fs_->ReadFileImpl(buffer, sizeof(buffer), &count));
    if (count == 0) break;
    got.append(reinterpret_cast<const char*>(buffer), count);
  }
  EXPECT_EQ(FileSystem::Succeeded, fs_->FinishFileImpl(&props));
  // The read returned the whole old file, "other" from the rewrite above, while the name now holds
  // "new".
  EXPECT_EQ("other", got);
  EXPECT_EQ("new", testing_env::ReadFile(At("w")));
}

TEST_F(LocalDiskFileSystemTest, ListsTheFolderIntoATree) {
  ASSERT_EQ(0, ::mkdir(At("sub").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(At("sub/deeper").c_str(), 0755));
  testing_env::WriteFile(At("top.txt"), "12345");
  testing_env::WriteFile(At("sub/deeper/x"), "");
  // A folder without write permission is still listed.
  ASSERT_EQ(0, ::chmod(At("sub/deeper").c_str(), 0555));
  // A file without write permission is listed as read-only.
  ASSERT_EQ(0, ::chmod(At("top.txt").c_str(), 0444));
  ASSERT_EQ(0, ::symlink("nowhere", At("dangling").c_str()));
  testing_env::WriteFile(At(".korvo-0123456789abcdef.tmp"), "left by a crash");
  testing_env::WriteFile(At("back\\slash"), "");

  UniqueNodePtr<FolderNode> root = FolderNode::MakeRoot();
  ASSERT_EQ(FileSystem::Succeeded, fs_->ListTree(root.get()));
  // top.txt and x are both files, yet the count is 1: only the root's own entries count, and of
  // those the dangling link, the leftover temporary file and the name with a backslash are not in
  // the tree.
  EXPECT_EQ(1u, root->FileCount());
  EXPECT_EQ(1u, root->FolderCount());
  const FileNode* top = root->GetFileAtPath("top.txt", false);
  ASSERT_NE(nullptr, top);
  EXPECT_EQ(5u, top->GetSize());
  EXPECT_EQ(static_cast<uint64_t>(StatOf(At("top.txt")).st_ino), top->GetInode());
  // The node's time is the modification time in whole seconds.
  EXPECT_EQ(static_cast<uint64_t>(StatOf(At("top.txt")).st_mtim.tv_sec), top->GetTime());
  EXPECT_TRUE(top->IsReadonly());
  // Listing gives sizes, times and inodes, not hashes.
  EXPECT_FALSE(top->IsHashSet());
  const FolderNode* deeper = root->GetFolderAtPath("sub/deeper", false);
  ASSERT_NE(nullptr, deeper);
  EXPECT_EQ(static_cast<uint64_t>(StatOf(At("sub/deeper")).st_ino), deeper->GetInode());
  EXPECT_NE(nullptr, root->GetFileAtPath("sub/deeper/x", false));

  fs_->Stop();
  // After a stop, listing answers Stopped.
  EXPECT_EQ(FileSystem::Stopped, fs_->ListTree(root.get()));
}

TEST_F(LocalDiskFileSystemTest, ItemOperations) {
  FileSystem::FolderProperties folder;
  EXPECT_EQ(FileSystem::Succeeded, fs_->CreateFolderImpl("d", &folder));
  EXPECT_EQ(static_cast<uint64_t>(StatOf(At("d")).st_ino), folder.inode);
  // Creating a folder that already exists succeeds.
  EXPECT_EQ(FileSystem::Succeeded, fs_->CreateFolderImpl("d", nullptr));  // Already there.
  testing_env::WriteFile(At("d/f"), "content");
  // A file standing at the path is a Conflict.
  EXPECT_EQ(FileSystem::Conflict, fs_->CreateFolderImpl("d/f", nullptr));
  // A folder that is not empty is not deleted.
  EXPECT_EQ(FileSystem::Failed, fs_->DeleteFolderImpl("d"));  // Not empty.

  uint64_t inode = 0;
  EXPECT_EQ(FileSystem::Succeeded, fs_->ReadInodeImpl("d/f", &inode));
  EXPECT_EQ(static_cast<uint64_t>(StatOf(At("d/f")).st_ino), inode);

  UniqueNodePtr<FolderNode> root = FolderNode::MakeRoot();
  // A node of 7 bytes carrying the inode read from disk, for the moves below.
  ASSERT_TRUE(root->CreateFile("f", nullptr, 7, SomeHash(), 0, inode, false, false));
  const FileNode& node = *root->GetFile("f", false);
  testing_env::WriteFile(At("taken"), "x");
  // Moving onto a name already taken is a Conflict.
  EXPECT_EQ(FileSystem::Conflict, fs_->MoveFileImpl(node, {}, "d/f", {}, "taken"));
  FileSystem::OverwriteControl stale;
  stale.hash = HashOf(SomeHash::Google, "other content");
  // An expected hash that does not match the file makes the move a Conflict.
  EXPECT_EQ(FileSystem::Conflict, fs_->MoveFileImpl(node, stale, "d/f", {}, "moved"));
  EXPECT_EQ(FileSystem::Succeeded, fs_->MoveFileImpl(node, {}, "d/f", {}, "moved"));
  EXPECT_EQ("content", testing_env::ReadFile(At("moved")));
  EXPECT_EQ(FileSystem::Succeeded, fs_->MoveFolderImpl("d", "e"));
  EXPECT_TRUE(Exists(At("e")));

  // Deletes are held to the same hash check as moves.
  EXPECT_EQ(FileSystem::Conflict, fs_->DeleteFileImpl(stale, "moved"));
  FileSystem::OverwriteControl current;
  current.hash = HashOf(SomeHash::Google, "content");
  EXPECT_EQ(FileSystem::Succeeded, fs_->DeleteFileImpl(current, "moved"));
  // A second delete of the same name finds nothing.
  EXPECT_EQ(FileSystem::ItemMissed, fs_->DeleteFileImpl({}, "moved"));
  EXPECT_EQ(FileSystem::Succeeded, fs_->DeleteFolderImpl("e"));
  // Only "taken" is left, the folder "e" now empty and deleted.
  EXPECT_EQ(std::vector<std::string>{"taken"}, Names(dir_));
}

}  // namespace
