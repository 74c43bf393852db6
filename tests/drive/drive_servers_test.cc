// The drive's core against the shared S3 servers, without the kernel:
// listings and their request counts, lookups, reads through the cache and
// the version check.

#include "drive/drive.h"
#include "tests/drive/drive_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/auth_cookie_s3.h"
#include "core/net/url_processor_impl.h"
#include "drive/file_system_pool.h"
#include "drive/object_cache.h"
#include "core/hash/hash_calculator.h"
#include "drive/queue_journal.h"
#include "services/s3/remote_file_system_factory_s3.h"
#include "services/s3/remote_file_system_s3.h"
#include "tests/services/s3/s3_test_support.h"
#include "tests/support/log_watch.h"
#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"

namespace {

using drive::Drive;
using drive_testing::DriveServersTest;
using testing_env::S3Server;

using testing_env::RandomBytes;

// A folder is listed once (one level, paged) and then answers lookups and
// attributes from the tree; a folder below is listed only when looked into.
TEST_P(DriveServersTest, ListsOneLevelOnceAndAnswersFromTheTree) {
  Put("top.txt", "12345");
  Put("docs/a b.txt", "x");
  Put("docs/deep/c.txt", "yy");
  Drive* drive = MakeDrive();
  std::vector<Drive::Entry> entries;
  ASSERT_EQ(0, drive->ReadFolder(Drive::kRootInode, &entries));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("docs", entries[0].name);
  EXPECT_TRUE(entries[0].info.is_directory);
  EXPECT_NE(0u, entries[0].info.time);  // The drive's start, not 1970.
  EXPECT_EQ("top.txt", entries[1].name);
  EXPECT_EQ(5u, entries[1].info.size);
  EXPECT_NE(0u, entries[1].info.time);
  EXPECT_EQ(1u, CountRequests("GET", "list-type=2"));

  Drive::PathInfo info;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "top.txt", &info));
  EXPECT_EQ(entries[1].info.inode, info.inode);
  EXPECT_EQ(ENOENT, drive->Lookup(Drive::kRootInode, "missing", &info));
  ASSERT_EQ(0, drive->GetAttr(entries[0].info.inode, &info));
  EXPECT_TRUE(info.is_directory);
  EXPECT_EQ(1u, CountRequests("GET", "list-type=2"));

  // A lookup in a folder not listed yet lists it, one level only.
  ASSERT_EQ(0, drive->Lookup(entries[0].info.inode, "a b.txt", &info));
  EXPECT_EQ(1u, info.size);
  EXPECT_EQ(2u, CountRequests("GET", "list-type=2"));
  EXPECT_EQ(1u, CountRequests("GET", "prefix=docs%2F"));
  EXPECT_EQ(0u, CountRequests("HEAD"));
  EXPECT_EQ(ENAMETOOLONG, drive->Lookup(Drive::kRootInode, std::string(256, 'n'), &info));
}

TEST_P(DriveServersTest, ReadsRangesThroughTheCache) {
  const std::string object = RandomBytes(3 * 1024 * 1024 + 17, 7);
  Put("big.bin", object);
  Put("empty", "");
  Drive* drive = MakeDrive();
  Drive::PathInfo big, empty;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "big.bin", &big));
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "empty", &empty));

  std::string read;
  ASSERT_EQ(0, ReadAll(drive, empty.inode, &read));
  EXPECT_EQ("", read);
  EXPECT_EQ(0u, CountRequests("GET", "/empty"));

  // Pieces from the middle, then the whole, then again from the cache.
  std::shared_ptr<Drive::OpenFile> file;
  bool keep = false;
  ASSERT_EQ(0, drive->Open(big.inode, O_RDONLY, &file, &keep));
  std::vector<char> buffer(4096);
  size_t count = 0;
  ASSERT_EQ(0, drive->Read(file.get(), 2 * 1024 * 1024, 4096, buffer.data(), &count));
  ASSERT_EQ(4096u, count);
  EXPECT_EQ(object.substr(2 * 1024 * 1024, 4096), std::string(buffer.data(), count));
  ASSERT_EQ(0, drive->Read(file.get(), object.size() - 10, 4096, buffer.data(), &count));
  EXPECT_EQ(object.substr(object.size() - 10), std::string(buffer.data(), count));
  ASSERT_EQ(0, drive->Read(file.get(), object.size(), 4096, buffer.data(), &count));
  EXPECT_EQ(0u, count);
  drive->Release(file.get());
  ASSERT_EQ(0, ReadAll(drive, big.inode, &read));
  EXPECT_TRUE(read == object);
  const size_t gets = CountRequests("GET", "/big.bin");
  ASSERT_EQ(0, ReadAll(drive, big.inode, &read, 1 << 20));
  EXPECT_TRUE(read == object);
  EXPECT_EQ(gets, CountRequests("GET", "/big.bin"));
  EXPECT_EQ(0u, CountRequests("HEAD"));
}

// A read never mixes versions: an object replaced meanwhile is ESTALE, and
// the next open (once the listing is old) reads the new version.
TEST_P(DriveServersTest, ReplacedObjectIsStale) {
  const std::string first = RandomBytes(4 * 1024 * 1024, 1);
  const std::string second = RandomBytes(4 * 1024 * 1024, 2);
  Put("f.bin", first);
  Drive* drive = MakeDrive(1 << 30, std::chrono::milliseconds(0));
  Drive::PathInfo info;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "f.bin", &info));
  std::shared_ptr<Drive::OpenFile> file;
  bool keep = false;
  ASSERT_EQ(0, drive->Open(info.inode, O_RDONLY, &file, &keep));
  std::vector<char> buffer(65536);
  size_t count = 0;
  ASSERT_EQ(0, drive->Read(file.get(), 0, buffer.size(), buffer.data(), &count));
  EXPECT_EQ(first.substr(0, count), std::string(buffer.data(), count));
  Put("f.bin", second);
  testing_env::LogWatch log;
  EXPECT_EQ(ESTALE, drive->Read(file.get(), 3 * 1024 * 1024, buffer.size(), buffer.data(), &count));
  EXPECT_TRUE(log.Contains("changed while it was read"));
  // What was read before stays readable: it is of the version opened.
  ASSERT_EQ(0, drive->Read(file.get(), 0, 100, buffer.data(), &count));
  EXPECT_EQ(first.substr(0, 100), std::string(buffer.data(), count));
  drive->Release(file.get());
  std::string read;
  ASSERT_EQ(0, ReadAll(drive, info.inode, &read));
  EXPECT_TRUE(read == second);
}

// Keys no tree can hold are left out with one warning each; the folder
// lists.
TEST_P(DriveServersTest, UnrepresentableKeysAreLeftOut) {
  if (GetParam() != "moto") GTEST_SKIP() << "the fork keeps no key with \"//\"";
  Put("ok.txt", "1");
  Put("bad//key", "2");
  Put("same", "3");
  Put("same/inner", "4");
  Drive* drive = MakeDrive(1 << 30, std::chrono::milliseconds(0));
  testing_env::LogWatch log;
  std::vector<Drive::Entry> entries;
  ASSERT_EQ(0, drive->ReadFolder(Drive::kRootInode, &entries));
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  EXPECT_EQ((std::vector<std::string>{"bad", "same", "ok.txt"}), names);
  Drive::PathInfo bad;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "bad", &bad));
  ASSERT_EQ(0, drive->ReadFolder(bad.inode, &entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(log.Contains("\"bad//\"")) << "the key is named";
  EXPECT_TRUE(log.Contains("Left out of the drive: the key \"same\""));
  // Listed again: no second warning about the same key.
  testing_env::LogWatch again;
  ASSERT_EQ(0, drive->ReadFolder(Drive::kRootInode, &entries));
  EXPECT_FALSE(again.Contains("Left out of the drive"));
}

// Several threads look up and read at once (the TSan build runs this).
TEST_P(DriveServersTest, ConcurrentLookupsAndReads) {
  std::vector<std::string> objects;
  for (int i = 0; i < 4; ++i) {
    objects.push_back(RandomBytes(1536 * 1024 + i, 10 + i));
    Put("c/f" + std::to_string(i), objects.back());
  }
  Drive* drive = MakeDrive(2 << 20);  // Smaller than all four: evictions.
  std::vector<std::thread> threads;
  std::vector<int> errors(8, -1);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Drive::PathInfo folder, file;
      int error = drive->Lookup(Drive::kRootInode, "c", &folder);
      if (error == 0) error = drive->Lookup(folder.inode, "f" + std::to_string(t % 4), &file);
      std::string read;
      if (error == 0) error = ReadAll(drive, file.inode, &read);
      if (error == 0 && read != objects[t % 4]) error = -2;
      errors[t] = error;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int error : errors) EXPECT_EQ(0, error);
  EXPECT_LE(cache_->Used(), 2u << 20);
}

// Writers, readers, renames and unlinks on several threads while the
// uploads run: each file's object ends as its last close left it.
TEST_P(DriveServersTest, ConcurrentWritesReachTheBucket) {
  size_t resumed = 0;
  Drive* drive = MakeWritableDrive(std::chrono::milliseconds(0), &resumed);
  EXPECT_EQ(0u, resumed);
  constexpr int kThreads = 4;
  constexpr int kFiles = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, drive, t] {
      for (int f = 0; f < kFiles; ++f) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(f);
        const std::string bytes = RandomBytes(1000 + 777 * f, t * 100 + f);
        Drive::PathInfo info;
        std::shared_ptr<Drive::OpenFile> file;
        ASSERT_EQ(0, drive->Create(Drive::kRootInode, name, O_WRONLY | O_CREAT | O_EXCL, &info,
                                   &file));
        for (size_t at = 0; at < bytes.size(); at += 500) {
          const size_t n = std::min<size_t>(500, bytes.size() - at);
          ASSERT_EQ(0, drive->Write(file.get(), at, bytes.data() + at, n));
        }
        // Read back at once, before any close.
        std::string back(bytes.size(), '\0');
        size_t count = 0;
        ASSERT_EQ(0, drive->Read(file.get(), 0, back.size(), back.data(), &count));
        EXPECT_EQ(bytes.size(), count);
        EXPECT_TRUE(back == bytes);
        if (f == 1) {
          EXPECT_EQ(0, drive->Fsync(file.get()));
          EXPECT_TRUE(bytes == Get(name)) << name;
        }
        ASSERT_EQ(0, drive->Flush(file.get()));
        drive->Release(file.get());
        if (f == 2) {
          ASSERT_EQ(0, drive->Rename(Drive::kRootInode, name, Drive::kRootInode, name + ".moved",
                                     false));
        }
        if (f == 3) {
          ASSERT_EQ(0, drive->Unlink(Drive::kRootInode, name));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(QueueEmpties(drive));
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = "t" + std::to_string(t) + "-" + std::to_string(f);
      const std::string bytes = RandomBytes(1000 + 777 * f, t * 100 + f);
      EXPECT_TRUE(Get(f == 2 ? name + ".moved" : name) == (f == 3 ? "(missing)" : bytes)) << name;
      if (f == 2) {
        EXPECT_EQ("(missing)", Get(name));
      }
    }
  }
  std::string state;
  Drive::PathInfo info;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "t0-0", &info));
  ASSERT_EQ(0, drive->State(info.inode, &state));
  EXPECT_EQ("synced", state);
}

// A committed file not uploaded when its drive ends is uploaded by the next
// drive on the same queue; one never committed is not.
TEST_P(DriveServersTest, TheNextDriveUploadsWhatTheLastLeft) {
  size_t resumed = 0;
  {
    Drive* drive = MakeWritableDrive(std::chrono::hours(1), &resumed);
    Drive::PathInfo info;
    std::shared_ptr<Drive::OpenFile> closed, open;
    ASSERT_EQ(0, drive->Create(Drive::kRootInode, "closed", O_WRONLY | O_CREAT, &info, &closed));
    ASSERT_EQ(0, drive->Write(closed.get(), 0, "kept", 4));
    ASSERT_EQ(0, drive->Flush(closed.get()));
    // Written after the commit, never committed: not promised.
    ASSERT_EQ(0, drive->Write(closed.get(), 4, " and more", 9));
    ASSERT_EQ(0, drive->Create(Drive::kRootInode, "never", O_WRONLY | O_CREAT, &info, &open));
    ASSERT_EQ(0, drive->Write(open.get(), 0, "lost", 4));
    std::string state;
    ASSERT_EQ(0, drive->State(info.inode, &state));
    EXPECT_EQ("pending", state);
    drive_.reset();  // Ends as a killed drive does: nothing more is committed.
  }
  EXPECT_EQ("(missing)", Get("closed"));
  Drive* drive = MakeWritableDrive(std::chrono::milliseconds(0), &resumed);
  EXPECT_EQ(1u, resumed);
  ASSERT_TRUE(QueueEmpties(drive));
  EXPECT_EQ("kept", Get("closed"));
  EXPECT_EQ("(missing)", Get("never"));
}

// Another client's change that lands after the drive checked the version
// and before its upload: moto honours the upload's If-Match, and both
// versions are kept. (The s3rver fork ignores If-Match: there the check
// just before the upload is all there is.)
TEST_P(DriveServersTest, AChangeJustBeforeTheUploadIsAConflict) {
  if (GetParam() != "moto") GTEST_SKIP() << "the s3rver fork ignores If-Match";
  Put("doc.txt", "original");
  size_t resumed = 0;
  std::atomic<int> calls{0};
  Drive* drive = MakeWritableDrive(
      std::chrono::milliseconds(0), &resumed,
      [this, &calls](s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
                     const std::string& precondition, const std::atomic<bool>* stop) {
        if (calls++ == 0) Put("doc.txt", "theirs");
        return PutWhole(fs, local, path, precondition, stop);
      });
  Drive::PathInfo info;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "doc.txt", &info));
  std::shared_ptr<Drive::OpenFile> file;
  bool keep = false;
  ASSERT_EQ(0, drive->Open(info.inode, O_WRONLY | O_TRUNC, &file, &keep));
  ASSERT_EQ(0, drive->Write(file.get(), 0, "mine", 4));
  ASSERT_EQ(0, drive->Flush(file.get()));
  drive->Release(file.get());
  ASSERT_TRUE(QueueEmpties(drive));
  EXPECT_EQ(2, calls.load());
  EXPECT_EQ("theirs", Get("doc.txt"));
  std::string listing;
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_}, &listing));
  const size_t at = listing.find("doc (conflict ");
  ASSERT_NE(std::string::npos, at) << listing;
  const std::string conflict = listing.substr(at, listing.find(".txt", at) + 4 - at);
  EXPECT_EQ("mine", Get(conflict));
  // Nothing of the refused upload is left.
  std::string uploads;
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"uploads", bucket_}, &uploads));
  EXPECT_EQ("", uploads);
}

// A file opened for writing and changed only after another client replaced
// its object: the edit is kept, never refused at write(). It goes on from
// the version opened when a read cached that whole, else from the object
// as it is now; either way the close keeps both versions.
TEST_P(DriveServersTest, AnEditAfterAnotherClientsChangeIsKept) {
  size_t resumed = 0;
  Drive* drive = MakeWritableDrive(std::chrono::milliseconds(0), &resumed);
  struct Case {
    const char* name;
    bool read_first;
    const char* kept;  // The conflict copy.
  };
  for (const Case& c : {Case{"a.txt", true, "ab-mine---"}, Case{"b.txt", false, "th-mine-"}}) {
    SCOPED_TRACE(c.name);
    Put(c.name, "ab--------cd");
    Drive::PathInfo info;
    ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, c.name, &info));
    std::shared_ptr<Drive::OpenFile> file;
    bool keep = false;
    ASSERT_EQ(0, drive->Open(info.inode, O_RDWR, &file, &keep));
    if (c.read_first) {
      std::string bytes(64, '\0');
      size_t count = 0;
      ASSERT_EQ(0, drive->Read(file.get(), 0, bytes.size(), bytes.data(), &count));
      ASSERT_EQ("ab--------cd", bytes.substr(0, count));
    }
    Put(c.name, "theirs");
    ASSERT_EQ(0, drive->Write(file.get(), 2, "-mine-", 6));
    ASSERT_EQ(0, drive->SetSize(info.inode, file.get(), std::string(c.kept).size()));
    ASSERT_EQ(0, drive->Flush(file.get()));
    drive->Release(file.get());
    ASSERT_TRUE(QueueEmpties(drive));
    EXPECT_EQ("theirs", Get(c.name));
    std::string listing;
    ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_}, &listing));
    const std::string stem = std::string(c.name).substr(0, 1) + " (conflict ";
    const size_t at = listing.find(stem);
    ASSERT_NE(std::string::npos, at) << listing;
    EXPECT_EQ(c.kept, Get(listing.substr(at, listing.find(".txt", at) + 4 - at)));
  }
}

// Uploads that fail are tried again until they get through; one refused
// for good stays queued and says why.
TEST_P(DriveServersTest, FailedUploadsAreRetriedRefusedOnesStay) {
  size_t resumed = 0;
  std::atomic<int> failures{0};
  Drive* drive = MakeWritableDrive(
      std::chrono::milliseconds(0), &resumed,
      [&failures](s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
                  const std::string& precondition, const std::atomic<bool>* stop) {
        drive::UploadOutcome outcome;
        if (path == "refused") {
          outcome.result = FileSystem::AccessDenied;
          outcome.cause = "the server refused the account's keys";
          return outcome;
        }
        if (failures++ < 2) {
          outcome.cause = "503 Service Unavailable";  // As a server that is back soon.
          return outcome;
        }
        return PutWhole(fs, local, path, precondition, stop);
      });
  for (const char* name : {"retried", "refused"}) {
    Drive::PathInfo info;
    std::shared_ptr<Drive::OpenFile> file;
    ASSERT_EQ(0, drive->Create(Drive::kRootInode, name, O_WRONLY | O_CREAT, &info, &file));
    ASSERT_EQ(0, drive->Write(file.get(), 0, name, std::strlen(name)));
    ASSERT_EQ(0, drive->Flush(file.get()));
    drive->Release(file.get());
  }
  for (int i = 0; i < 300 && Get("retried") != "retried"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ("retried", Get("retried"));
  EXPECT_EQ(3, failures.load());
  Drive::PathInfo info;
  std::string state;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "refused", &info));
  ASSERT_EQ(0, drive->State(info.inode, &state));
  EXPECT_EQ("failed: the server refused the account's keys", state);
  EXPECT_EQ(1u, drive->QueuedFiles());
  EXPECT_EQ("(missing)", Get("refused"));
}

// A cache full of content not in the bucket refuses more after a bounded
// wait (ENOSPC), and loses none of what it holds.
TEST_P(DriveServersTest, ACacheFullOfQueuedFilesRefusesWrites) {
  size_t resumed = 0;
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);  // Uploads wait while it is held.
  Drive* drive = MakeWritableDrive(
      std::chrono::milliseconds(0), &resumed,
      [&gate](s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
              const std::string& precondition, const std::atomic<bool>* stop) {
        std::lock_guard<std::mutex> open(gate);
        return PutWhole(fs, local, path, precondition, stop);
      },
      64 * 1024);
  const std::string bytes = RandomBytes(40 * 1024, 9);
  Drive::PathInfo info;
  std::shared_ptr<Drive::OpenFile> first, second;
  ASSERT_EQ(0, drive->Create(Drive::kRootInode, "first", O_WRONLY | O_CREAT, &info, &first));
  ASSERT_EQ(0, drive->Write(first.get(), 0, bytes.data(), bytes.size()));
  ASSERT_EQ(0, drive->Flush(first.get()));
  drive->Release(first.get());
  ASSERT_EQ(0, drive->Create(Drive::kRootInode, "second", O_WRONLY | O_CREAT, &info, &second));
  EXPECT_EQ(ENOSPC, drive->Write(second.get(), 0, bytes.data(), bytes.size()));
  ASSERT_EQ(0, drive->Write(second.get(), 0, bytes.data(), 1000));
  ASSERT_EQ(0, drive->Flush(second.get()));
  drive->Release(second.get());
  closed.unlock();
  ASSERT_TRUE(QueueEmpties(drive));
  EXPECT_TRUE(bytes == Get("first"));
  EXPECT_TRUE(bytes.substr(0, 1000) == Get("second"));
}

// A folder rename a killed drive left half done (recorded, one key copied
// and deleted, one copied only): the next drive finishes it before it
// serves; no key is lost, none is left under both names.
TEST_P(DriveServersTest, TheNextDriveFinishesAFolderRename) {
  std::vector<std::string> args;
  for (int i = 0; i < 6; ++i) {
    const std::string key = "old/f" + std::to_string(i);
    args.insert(args.end(), {"put-bytes", bucket_, key, "content " + std::to_string(i), "--then"});
  }
  args.insert(args.end(), {"put-bytes", bucket_, "old/sub/g", "deep", "--then", "put-bytes",
                           bucket_, "new/f0", "content 0", "--then", "delete", bucket_, "old/f0",
                           "--then", "put-bytes", bucket_, "new/f1", "content 1"});
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), args));
  {
    drive::QueueJournal journal(dir_ + "/cache/journal");
    std::vector<drive::QueueRecord> records;
    ASSERT_EQ(0, journal.Open(&records));
    ASSERT_EQ(0, StoreRename(&journal, "old", "new"));
  }
  size_t resumed = 0;
  MakeWritableDrive(std::chrono::milliseconds(0), &resumed);
  EXPECT_EQ(0u, resumed);
  std::string listing;
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_}, &listing));
  EXPECT_EQ(std::string::npos, listing.find("\"old/")) << listing;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ("content " + std::to_string(i), Get("new/f" + std::to_string(i)));
  }
  EXPECT_EQ("deep", Get("new/sub/g"));
  std::vector<drive::QueueRecord> left;
  ASSERT_EQ(0, journal_->Open(&left));
  EXPECT_TRUE(left.empty());
}

// A file renamed while open for writing keeps its content under the new
// name, whether nothing was written yet (the object moves in the bucket),
// or something was and not yet committed (the close uploads it there).
TEST_P(DriveServersTest, RenamedWhileOpenForWriting) {
  Put("untouched.txt", "as it was");
  Put("written.txt", "old text");
  size_t resumed = 0;
  Drive* drive = MakeWritableDrive(std::chrono::milliseconds(0), &resumed);
  for (const char* name : {"untouched.txt", "written.txt"}) {
    SCOPED_TRACE(name);
    Drive::PathInfo info;
    ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, name, &info));
    std::shared_ptr<Drive::OpenFile> file;
    bool keep = false;
    ASSERT_EQ(0, drive->Open(info.inode, O_RDWR, &file, &keep));
    const bool write = std::string(name) == "written.txt";
    if (write) {
      ASSERT_EQ(0, drive->Write(file.get(), 0, "new", 3));
    }
    const std::string moved = std::string("moved-") + name;
    ASSERT_EQ(0, drive->Rename(Drive::kRootInode, name, Drive::kRootInode, moved, false));
    ASSERT_EQ(0, drive->Flush(file.get()));
    drive->Release(file.get());
    ASSERT_TRUE(QueueEmpties(drive));
    EXPECT_EQ(write ? "new text" : "as it was", Get(moved));
    EXPECT_EQ("(missing)", Get(name));
  }
}

// A folder renamed while a file in it uploads: the rename stops the upload
// and waits for it to end, and the upload's end does not wait for the
// rename (it once did: both sides held what the other waited for, and the
// drive froze). The file then goes up under its new name only.
TEST_P(DriveServersTest, AFolderRenameWaitsForAnUploadInItWithoutBlockingIt) {
  size_t resumed = 0;
  std::promise<void> started;
  std::atomic<bool> held{false};
  Drive* drive = MakeWritableDrive(
      std::chrono::milliseconds(0), &resumed,
      [&](s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
          const std::string& precondition, const std::atomic<bool>* stop) {
        if (path == "old/a" && !held.exchange(true)) {
          started.set_value();
          // As a long upload: until the drive stops it.
          for (int i = 0; i < 3000 && !stop->load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          drive::UploadOutcome outcome;
          outcome.result = FileSystem::Stopped;
          return outcome;
        }
        return PutWhole(fs, local, path, precondition, stop);
      });
  Drive::PathInfo folder, info;
  ASSERT_EQ(0, drive->MakeFolder(Drive::kRootInode, "old", &folder));
  std::shared_ptr<Drive::OpenFile> file;
  ASSERT_EQ(0, drive->Create(folder.inode, "a", O_WRONLY | O_CREAT, &info, &file));
  ASSERT_EQ(0, drive->Write(file.get(), 0, "content", 7));
  ASSERT_EQ(0, drive->Flush(file.get()));
  drive->Release(file.get());
  ASSERT_EQ(std::future_status::ready,
            started.get_future().wait_for(std::chrono::seconds(30)));
  auto renamed = std::async(std::launch::async, [drive] {
    return drive->Rename(Drive::kRootInode, "old", Drive::kRootInode, "new", false);
  });
  if (renamed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the rename never ended: the drive is deadlocked";
    std::fflush(stdout);
    std::_Exit(1);  // Nothing can be torn down.
  }
  ASSERT_EQ(0, renamed.get());
  ASSERT_TRUE(QueueEmpties(drive));
  EXPECT_EQ("content", Get("new/a"));
  EXPECT_EQ("(missing)", Get("old/a"));
}

// A folder renamed while files in it wait in the queue: the rename's copies
// of old objects never land over what the queue uploads under the new names
// (it uploaded a queued file there at once, and the copy of its old object
// that followed put the old bytes back), and a file made in the folder while
// its keys move is uploaded under the new name, not the old one.
TEST_P(DriveServersTest, AFolderRenameNeverCopiesOverTheQueuesContent) {
  std::vector<std::string> args;
  for (int i = 0; i < 100; ++i) {
    char key[32];
    std::snprintf(key, sizeof(key), "old/k%03d", i);
    args.insert(args.end(), {"put-bytes", bucket_, key, "key " + std::to_string(i), "--then"});
  }
  args.insert(args.end(), {"put-bytes", bucket_, "old/z", "old bytes"});
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), args));
  size_t resumed = 0;
  std::atomic<int> failed_once{0};
  Drive* drive = MakeWritableDrive(
      std::chrono::milliseconds(0), &resumed,
      [&](s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
          const std::string& precondition, const std::atomic<bool>* stop) {
        // The first try fails: the file waits in the queue for its retry.
        if (path == "old/z" && failed_once++ == 0) return drive::UploadOutcome();
        return PutWhole(fs, local, path, precondition, stop);
      });
  Drive::PathInfo folder, info;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "old", &folder));
  ASSERT_EQ(0, drive->Lookup(folder.inode, "z", &info));
  std::shared_ptr<Drive::OpenFile> file;
  bool keep = false;
  ASSERT_EQ(0, drive->Open(info.inode, O_WRONLY | O_TRUNC, &file, &keep));
  ASSERT_EQ(0, drive->SetSize(info.inode, file.get(), 0));
  ASSERT_EQ(0, drive->Write(file.get(), 0, "new bytes", 9));
  ASSERT_EQ(0, drive->Flush(file.get()));
  drive->Release(file.get());
  for (int i = 0; i < 300 && failed_once.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(1, failed_once.load());
  auto renamed = std::async(std::launch::async, [drive] {
    return drive->Rename(Drive::kRootInode, "old", Drive::kRootInode, "new", false);
  });
  // While the keys move (a hundred copies take a while), a new file in the
  // folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::shared_ptr<Drive::OpenFile> made;
  const int created = drive->Create(folder.inode, "made", O_WRONLY | O_CREAT, &info, &made);
  if (created == 0) {
    ASSERT_EQ(0, drive->Write(made.get(), 0, "made", 4));
    ASSERT_EQ(0, drive->Flush(made.get()));
    drive->Release(made.get());
  }
  ASSERT_EQ(0, renamed.get());
  ASSERT_TRUE(QueueEmpties(drive));
  EXPECT_EQ("new bytes", Get("new/z"));
  EXPECT_EQ("(missing)", Get("old/z"));
  EXPECT_EQ("key 7", Get("new/k007"));
  if (created == 0) {
    EXPECT_EQ("made", Get("new/made"));
    EXPECT_EQ("(missing)", Get("old/made"));
  }
  std::string listing;
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_}, &listing));
  EXPECT_EQ(std::string::npos, listing.find("\"old/")) << listing;
}

// A folder rename a crash interrupted, with a queued file below it whose
// record still names the old path: the next drive moves the file's record
// with the folder, uploads its content under the new name, and copies no old
// object over it (its content went to the old name, and the new one kept
// the stale copy).
TEST_P(DriveServersTest, TheNextDriveMovesTheQueuedFilesOfAFolderRename) {
  Put("old/q", "stale");
  Put("old/other", "other");
  {
    drive::QueueJournal journal(dir_ + "/cache/journal");
    std::vector<drive::QueueRecord> records;
    ASSERT_EQ(0, journal.Open(&records));
    ASSERT_EQ(0, StoreRename(&journal, "old", "new"));
    drive::QueueRecord file;
    file.id = journal.NewId();
    file.path = "old/q";
    file.replace = true;
    file.generation = 1;
    testing_env::WriteFile(journal.DataPath(file.id), "queued");
    ASSERT_EQ(0, journal.Write(file));
  }
  size_t resumed = 0;
  Drive* drive = MakeWritableDrive(std::chrono::milliseconds(0), &resumed);
  EXPECT_EQ(1u, resumed);
  ASSERT_TRUE(QueueEmpties(drive));
  EXPECT_EQ("queued", Get("new/q"));
  EXPECT_EQ("other", Get("new/other"));
  EXPECT_EQ("(missing)", Get("old/q"));
  EXPECT_EQ("(missing)", Get("old/other"));
  std::vector<drive::QueueRecord> left;
  ASSERT_EQ(0, journal_->Open(&left));
  EXPECT_TRUE(left.empty());
}

// A queued file whose upload reached the bucket but whose answer never
// reached the drive (a lost answer, a kill before the record noted it): the
// next try finds an object it did not expect, sees that it holds this very
// content (its MD5, or the ETag of the same parts) and takes the upload as
// done, where it once kept a conflict copy of identical bytes and blamed
// another client.
TEST_P(DriveServersTest, AnUploadWhoseAnswerWasLostIsNoConflict) {
  struct Case {
    const char* name;
    uint64_t size;
  };
  const Case cases[] = {{"small", 100}, {"in-parts", 12 << 20}};
  {
    drive::QueueJournal journal(dir_ + "/cache/journal");
    std::vector<drive::QueueRecord> records;
    ASSERT_EQ(0, journal.Open(&records));
    std::unique_ptr<drive::FileSystemPool::Lease> lease = pool_->Acquire();
    ASSERT_TRUE(lease);
    std::atomic<bool> stop{false};
    for (const Case& c : cases) {
      drive::QueueRecord file;
      file.id = journal.NewId();
      file.path = c.name;
      file.generation = 1;  // A new file: no version expected.
      testing_env::WriteFile(journal.DataPath(file.id), RandomBytes(c.size, 7));
      ASSERT_EQ(0, journal.Write(file));
      // Uploaded as the drive uploads it; the drive never heard back.
      ASSERT_EQ(FileSystem::Succeeded,
                s3::HashAndUpload(lease->get(), journal.DataPath(file.id), c.name, c.name, &stop,
                                  2, s3::UploadProgress())
                    .result);
    }
  }
  testing_env::LogWatch log;
  size_t resumed = 0;
  Drive* drive = MakeWritableDrive(std::chrono::milliseconds(0), &resumed);
  EXPECT_EQ(2u, resumed);
  ASSERT_TRUE(QueueEmpties(drive));
  std::string listing;
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_}, &listing));
  EXPECT_EQ(std::string::npos, listing.find("conflict")) << listing;
  for (const Case& c : cases) EXPECT_EQ(RandomBytes(c.size, 7), Get(c.name)) << c.name;
  EXPECT_FALSE(log.Contains("another client"));
  EXPECT_EQ(0u, log.fatals()) << log.Text();
}

// mv a b over a queued b. Where the move of a fails (another client deleted
// a meanwhile), b stays as it was, in the drive and in the queue, and
// reaches the bucket: the rename once unlinked b before it tried. Where it
// succeeds, b's queued content goes nowhere, before or after a restart.
TEST_P(DriveServersTest, ARenameOverAQueuedFile) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the move fails" : "the move succeeds");
    Put("a", "A");
    size_t resumed = 0;
    Drive* drive = MakeWritableDrive(std::chrono::hours(1), &resumed);
    Drive::PathInfo info;
    ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "a", &info));
    std::shared_ptr<Drive::OpenFile> file;
    ASSERT_EQ(0, drive->Create(Drive::kRootInode, "b", O_WRONLY | O_CREAT, &info, &file));
    ASSERT_EQ(0, drive->Write(file.get(), 0, "B", 1));
    ASSERT_EQ(0, drive->Flush(file.get()));
    drive->Release(file.get());
    if (fails) {
      ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"delete", bucket_, "a"}));
    }
    const int renamed = drive->Rename(Drive::kRootInode, "a", Drive::kRootInode, "b", false);
    if (fails) {
      EXPECT_NE(0, renamed);
      ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "b", &info));
      std::string content;
      ASSERT_EQ(0, ReadAll(drive, info.inode, &content));
      EXPECT_EQ("B", content);
    } else {
      EXPECT_EQ(0, renamed);
    }
    EXPECT_EQ(fails ? 1u : 0u, drive->QueuedFiles());
    // And after a restart, as a crash leaves it.
    drive_.reset();
    drive = MakeWritableDrive(std::chrono::milliseconds(0), &resumed);
    EXPECT_EQ(fails ? 1u : 0u, resumed);
    ASSERT_TRUE(QueueEmpties(drive));
    EXPECT_EQ(fails ? "B" : "A", Get("b"));
    EXPECT_EQ("(missing)", Get("a"));
    drive_.reset();
    ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"delete", bucket_, "b"}));
  }
}

// Queued files hold no descriptor: a long write-back with many closed
// files once ran out of them (EMFILE at the thousandth create), and the next
// drive, under the same limit, took a data file it could not open for one
// never closed and dropped the record and its content, silently.
TEST_P(DriveServersTest, QueuedFilesHoldNoDescriptor) {
  const auto open_descriptors = [] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++count;
    }
    return count;
  };
  constexpr int kFiles = 40;
  size_t resumed = 0;
  Drive* drive = MakeWritableDrive(std::chrono::hours(1), &resumed);
  const size_t before = open_descriptors();
  for (int i = 0; i < kFiles; ++i) {
    Drive::PathInfo info;
    std::shared_ptr<Drive::OpenFile> file;
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(0, drive->Create(Drive::kRootInode, name, O_WRONLY | O_CREAT, &info, &file));
    ASSERT_EQ(0, drive->Write(file.get(), 0, name.data(), name.size()));
    ASSERT_EQ(0, drive->Flush(file.get()));
    drive->Release(file.get());
  }
  EXPECT_LT(open_descriptors(), before + kFiles / 4);
  drive_.reset();
  // Taken up under a limit of a few descriptors more than are open now.
  rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  rlimit low = limit;
  low.rlim_cur = open_descriptors() + 8;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  cache_ = std::make_unique<drive::ObjectCache>(dir_ + "/cache", 1 << 30);
  const int cache_opened = cache_->Open();
  drive::DriveOptions options;
  options.writable = true;
  options.write_back = std::chrono::hours(1);
  options.upload_threads = 1;
  drive_ = std::make_unique<Drive>(pool_.get(), cache_.get(), options);
  journal_ = std::make_unique<drive::QueueJournal>(dir_ + "/cache/journal");
  const int started = drive_->StartWrites(journal_.get(), &PutWhole, &resumed);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  ASSERT_EQ(0, cache_opened);
  ASSERT_EQ(0, started);
  EXPECT_EQ(size_t{kFiles}, resumed);
  drive_.reset();
  drive = MakeWritableDrive(std::chrono::milliseconds(0), &resumed);
  EXPECT_EQ(size_t{kFiles}, resumed);
  ASSERT_TRUE(QueueEmpties(drive));
  EXPECT_EQ("f0", Get("f0"));
  EXPECT_EQ("f39", Get("f39"));
}

// fsync while the server fails: it once waited for ever (and its caller
// could not be killed). It returns EIO once the upload failed twice, and an
// interrupt ends it with EINTR; the file stays queued and goes up once the
// server is back.
TEST_P(DriveServersTest, FsyncEndsWhileTheServerFails) {
  size_t resumed = 0;
  std::atomic<bool> failing{true};
  std::atomic<bool> hold{false};
  Drive* drive = MakeWritableDrive(
      std::chrono::hours(1), &resumed,
      [&](s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
          const std::string& precondition, const std::atomic<bool>* stop) {
        // Held (as a stalled request) until stopped, or failing at once.
        while (hold.load() && !stop->load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (failing.load()) {
          drive::UploadOutcome outcome;
          outcome.cause = "500 Internal Server Error";
          return outcome;
        }
        return PutWhole(fs, local, path, precondition, stop);
      });
  Drive::PathInfo info;
  std::shared_ptr<Drive::OpenFile> file;
  ASSERT_EQ(0, drive->Create(Drive::kRootInode, "f", O_WRONLY | O_CREAT, &info, &file));
  ASSERT_EQ(0, drive->Write(file.get(), 0, "kept", 4));
  const auto ended = [](std::future<int>& fsync) {
    if (fsync.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    ADD_FAILURE() << "fsync never returned";
    std::fflush(stdout);
    std::_Exit(1);  // Nothing can be torn down.
  };
  auto fsync = std::async(std::launch::async, [&] { return drive->Fsync(file.get()); });
  ASSERT_TRUE(ended(fsync));
  EXPECT_EQ(EIO, fsync.get());
  hold = true;
  drive->ClearInterrupt(file.get());
  fsync = std::async(std::launch::async, [&] { return drive->Fsync(file.get()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  drive->Interrupt(file.get());
  ASSERT_TRUE(ended(fsync));
  EXPECT_EQ(EINTR, fsync.get());
  EXPECT_EQ(1u, drive->QueuedFiles());
  failing = false;
  hold = false;
  drive->ClearInterrupt(file.get());
  EXPECT_EQ(0, drive->Fsync(file.get()));
  drive->Release(file.get());
  EXPECT_EQ("kept", Get("f"));
}

// A temporary file: opened, unlinked, written and closed. The room the cache
// counted for it once stayed taken for good, and later writes failed with
// ENOSPC in an empty queue.
TEST_P(DriveServersTest, AnUnlinkedOpenFileGivesBackItsRoom) {
  size_t resumed = 0;
  Drive* drive = MakeWritableDrive(std::chrono::hours(1), &resumed, &PutWhole, 1 << 20);
  const std::string bytes = RandomBytes(700 << 10, 3);
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    Drive::PathInfo info;
    std::shared_ptr<Drive::OpenFile> file;
    ASSERT_EQ(0, drive->Create(Drive::kRootInode, name, O_RDWR | O_CREAT, &info, &file));
    ASSERT_EQ(0, drive->Unlink(Drive::kRootInode, name));
    ASSERT_EQ(0, drive->Write(file.get(), 0, bytes.data(), bytes.size()));
    ASSERT_EQ(0, drive->Flush(file.get()));
    drive->Release(file.get());
  }
  EXPECT_EQ(0u, drive->QueuedFiles());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/cache/journal")) {
    if (entry.path().extension() == ".work") left.push_back(entry.path().filename());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// A file still open while it is renamed and then unlinked, with its last
// commit made through another handle: the open handle goes on writing and
// reading what it wrote, whatever the upload side did meanwhile.
TEST_P(DriveServersTest, AnOpenFileRenamedThenUnlinkedStaysTheHandlesFile) {
  size_t resumed = 0;
  for (const auto write_back : {std::chrono::milliseconds(0), std::chrono::milliseconds(3600000)}) {
    SCOPED_TRACE(write_back.count());
    drive_.reset();
    journal_.reset();
    Drive* drive = MakeWritableDrive(write_back, &resumed);
    Drive::PathInfo info, folder;
    ASSERT_EQ(0, drive->MakeFolder(Drive::kRootInode, "d" + std::to_string(write_back.count()),
                                   &folder));
    std::shared_ptr<Drive::OpenFile> kept, other;
    ASSERT_EQ(0, drive->Create(Drive::kRootInode, "c", O_RDWR | O_CREAT, &info, &kept));
    std::string model(300, 'x');
    bool keep = false;
    ASSERT_EQ(0, drive->Open(info.inode, O_WRONLY | O_TRUNC, &other, &keep));
    ASSERT_EQ(0, drive->Write(other.get(), 0, model.data(), model.size()));
    ASSERT_EQ(0, drive->Flush(other.get()));
    drive->Release(other.get());
    // Uploaded first, or not yet.
    std::string state;
    for (int i = 0; i < 100 && write_back.count() == 0 && state != "synced"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(0, drive->State(info.inode, &state));
    }
    ASSERT_EQ(0, drive->Rename(Drive::kRootInode, "c", folder.inode, "b", false));
    ASSERT_EQ(0, drive->Unlink(folder.inode, "b"));
    ASSERT_EQ(0, drive->Fsync(kept.get()));
    ASSERT_EQ(0, drive->Write(kept.get(), 6, "1234567", 7));
    model.replace(6, 7, "1234567");
    std::string got(400, '\0');
    size_t count = 0;
    ASSERT_EQ(0, drive->Read(kept.get(), 0, got.size(), got.data(), &count));
    got.resize(count);
    EXPECT_EQ(model, got);
    // fstat(2) too, and the kernel's look before a read.
    Drive::PathInfo attributes;
    ASSERT_EQ(0, drive->GetAttr(info.inode, &attributes, kept.get()));
    EXPECT_EQ(model.size(), attributes.size);
    ASSERT_EQ(0, drive->Flush(kept.get()));
    drive->Release(kept.get());
    EXPECT_TRUE(QueueEmpties(drive));
  }
}

// A file kept open across its upload (fsync) and written again: its
// content, in the bucket already, becomes what is written, neither copied
// nor counted twice (a 700 KiB file in a 1 MiB cache once got ENOSPC at its
// next write, and an appending program copied its whole file after each
// fsync). A crash before the next commit leaves the uploaded version.
TEST_P(DriveServersTest, AFileWrittenAgainAfterItsUploadIsNotCopied) {
  size_t resumed = 0;
  Drive* drive = MakeWritableDrive(std::chrono::hours(1), &resumed, &PutWhole, 1 << 20);
  const std::string first = RandomBytes(700 << 10, 7);
  const std::string more = RandomBytes(200 << 10, 8);
  Drive::PathInfo info;
  std::shared_ptr<Drive::OpenFile> file;
  ASSERT_EQ(0, drive->Create(Drive::kRootInode, "log", O_RDWR | O_CREAT, &info, &file));
  ASSERT_EQ(0, drive->Write(file.get(), 0, first.data(), first.size()));
  ASSERT_EQ(0, drive->Fsync(file.get()));
  ASSERT_EQ(0, drive->Write(file.get(), first.size(), more.data(), more.size()));
  std::string got(first.size() + more.size() + 10, '\0');
  size_t count = 0;
  ASSERT_EQ(0, drive->Read(file.get(), 0, got.size(), got.data(), &count));
  got.resize(count);
  EXPECT_TRUE(got == first + more);
  // Renamed, then killed before the next close: the uploaded version is
  // under the new name.
  ASSERT_EQ(0, drive->Rename(Drive::kRootInode, "log", Drive::kRootInode, "log2", false));
  drive_.reset();
  file.reset();
  drive = MakeWritableDrive(std::chrono::milliseconds(0), &resumed, &PutWhole, 1 << 20);
  EXPECT_EQ(0u, resumed);
  EXPECT_TRUE(Get("log2") == first);
  EXPECT_EQ("(missing)", Get("log"));
  // And the same, closed this time: both parts go up.
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "log2", &info));
  ASSERT_EQ(0, drive->Rename(Drive::kRootInode, "log2", Drive::kRootInode, "log", false));
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "log", &info));
  bool keep = false;
  ASSERT_EQ(0, drive->Open(info.inode, O_RDWR, &file, &keep));
  ASSERT_EQ(0, drive->Write(file.get(), first.size(), more.data(), more.size()));
  ASSERT_EQ(0, drive->Fsync(file.get()));
  ASSERT_EQ(0, drive->Write(file.get(), 0, "X", 1));
  ASSERT_EQ(0, drive->Flush(file.get()));
  drive->Release(file.get());
  ASSERT_TRUE(QueueEmpties(drive));
  EXPECT_TRUE(Get("log") == "X" + first.substr(1) + more);
}

// A write that fails halfway (here at the file size limit, as at a full
// disk) changes nothing: part of its bytes once stayed in the queued file,
// and the object came out longer than the file the drive showed, ending in
// them.
TEST_P(DriveServersTest, AFailedWriteChangesNothing) {
  size_t resumed = 0;
  Drive* drive = MakeWritableDrive(std::chrono::hours(1), &resumed);
  const std::string first = RandomBytes(200 << 10, 5);
  const std::string more = RandomBytes(128 << 10, 6);
  Drive::PathInfo info;
  std::shared_ptr<Drive::OpenFile> file;
  ASSERT_EQ(0, drive->Create(Drive::kRootInode, "f", O_RDWR | O_CREAT, &info, &file));
  ASSERT_EQ(0, drive->Write(file.get(), 0, first.data(), first.size()));
  // Over the end and over the tail at once, failing past 256 KiB.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &limit));
  rlimit low = limit;
  low.rlim_cur = 256 << 10;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &low));
  const int failed = drive->Write(file.get(), first.size() - 1000, more.data(), more.size());
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  EXPECT_NE(0, failed);
  ASSERT_EQ(0, drive->GetAttr(info.inode, &info));
  EXPECT_EQ(first.size(), info.size);
  ASSERT_EQ(0, drive->Fsync(file.get()));
  drive->Release(file.get());
  EXPECT_TRUE(Get("f") == first) << "the object is not the content shown";
}

// The conflict copy's name is chosen once: every try goes to the same key
// (it was computed again at each, and a multipart upload was left under
// each earlier name), and never over a key that exists (it once went with
// no precondition over whatever held the name).
TEST_P(DriveServersTest, AConflictCopyKeepsOneFreeName) {
  Put("f.txt", "theirs 0");
  size_t resumed = 0;
  std::mutex targets_mutex;
  std::vector<std::string> targets;
  Drive* drive = MakeWritableDrive(
      std::chrono::milliseconds(0), &resumed,
      [&](s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
          const std::string& precondition, const std::atomic<bool>* stop) {
        if (path.find("conflict") != std::string::npos) {
          std::lock_guard<std::mutex> lock(targets_mutex);
          targets.push_back(path);
          // The first try fails; the retry comes two seconds later.
          if (targets.size() == 1) return drive::UploadOutcome();
        }
        return PutWhole(fs, local, path, precondition, stop);
      });
  Drive::PathInfo info;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "f.txt", &info));
  std::shared_ptr<Drive::OpenFile> file;
  bool keep = false;
  ASSERT_EQ(0, drive->Open(info.inode, O_RDWR, &file, &keep));
  ASSERT_EQ(0, drive->Write(file.get(), 0, "mine", 4));
  // Another client's version, and keys under every conflict name of the
  // next seconds.
  Put("f.txt", "theirs 1");
  std::vector<std::string> taken;
  const time_t now = std::time(nullptr);
  std::vector<std::string> args;
  for (time_t t = now; t < now + 20; ++t) {
    struct tm local;
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H%M%S", &local);
    taken.push_back(std::string("f (conflict ") + stamp + ").txt");
    args.insert(args.end(), {"put-bytes", bucket_, taken.back(), "taken", "--then"});
  }
  args.pop_back();
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), args));
  ASSERT_EQ(0, drive->Flush(file.get()));
  drive->Release(file.get());
  ASSERT_TRUE(QueueEmpties(drive));
  std::lock_guard<std::mutex> lock(targets_mutex);
  ASSERT_EQ(2u, targets.size());
  EXPECT_EQ(targets[0], targets[1]);
  EXPECT_NE(std::string::npos, targets[0].find(" 2).txt")) << targets[0];
  EXPECT_EQ("miners 0", Get(targets[0]));  // "mine" over "theirs 0".
  for (const std::string& key : taken) EXPECT_EQ("taken", Get(key)) << key;
  EXPECT_EQ("theirs 1", Get("f.txt"));
}

INSTANTIATE_TEST_SUITE_P(Servers, DriveServersTest, ::testing::Values("moto", "s3rver"),
                         [](const auto& info) { return info.param; });

}  // namespace
