// The drive's write side against a server that fails the requests a test
// picks (moto behind tests/support/s3_fault_front.py): what an operation
// whose last step failed leaves, in the bucket, the drive and the next run.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive.h"
#include "tests/drive/drive_fixture.h"
#include "tests/support/log_watch.h"
#include "tests/support/s3_servers.h"

namespace {

using drive::Drive;
using Keys = std::set<std::string>;

class DriveFaultsServersTest : public drive_testing::DriveServersTest {
 protected:
  // From now on the bucket's requests fail as |rules| say ("" for none).
  void Faults(const std::string& rules) {
    ASSERT_TRUE(testing_env::SetS3Faults(server(), bucket_, rules)) << rules;
  }

  // Every key of the bucket, through boto3.
  Keys BucketKeys() {
    std::string listing;
    EXPECT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_}, &listing));
    Keys keys;
    const std::string field = "\"key\": \"";
    for (size_t at = listing.find(field); at != std::string::npos;
         at = listing.find(field, at + 1)) {
      const size_t start = at + field.size();
      keys.insert(listing.substr(start, listing.find('"', start) - start));
    }
    return keys;
  }

  // Waits (up to 40 s) for the bucket to hold exactly |expected|.
  bool BucketBecomes(const Keys& expected) {
    for (int i = 0; i < 80; ++i) {
      if (BucketKeys() == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  // The names the drive shows in the folder |inode|.
  Keys Names(Drive* drive, uint64_t inode = Drive::kRootInode) {
    std::vector<Drive::Entry> entries;
    EXPECT_EQ(0, drive->ReadFolder(inode, &entries));
    Keys names;
    for (const Drive::Entry& entry : entries) names.insert(entry.name);
    return names;
  }

  // A drive that lists a folder again at every look, with the journal of
  // the test (a second call is the next run).
  Drive* MakeDrive(size_t* resumed) {
    drive_.reset();
    journal_.reset();
    return MakeWritableDrive(std::chrono::milliseconds(0), resumed, &PutWhole, 1 << 30,
                             std::chrono::milliseconds(0));
  }

  // An empty bucket without faults, and a drive of its own with an empty
  // journal (the case before may have left keys, debts or records).
  Drive* Afresh(size_t* resumed) {
    drive_.reset();
    journal_.reset();
    Faults("");
    for (const std::string& key : BucketKeys()) {
      if (testing_env::RunS3Tool(server(), {"delete", bucket_, key}) != 0) return nullptr;
    }
    std::filesystem::remove_all(dir_ + "/cache");
    return MakeDrive(resumed);
  }
};

// A rename whose delete of the old key fails is done all the same: the old
// key is owed a delete, tried again until it goes (in this run or the
// next), named in the log, and never shown meanwhile.
TEST_P(DriveFaultsServersTest, ARenameWhoseOldKeyCannotBeDeletedOwesItsDelete) {
  struct Case {
    const char* name;
    bool queued;      // The renamed file has content the bucket lacks.
    bool next_run;    // The delete fails until the drive ends.
  };
  for (const Case& c : {Case{"a file in the bucket", false, false},
                        Case{"a queued file", true, false},
                        Case{"a file in the bucket, the next run", false, true},
                        Case{"a queued file, the next run", true, true}}) {
    SCOPED_TRACE(c.name);
    size_t resumed = 0;
    Drive* drive = Afresh(&resumed);
    ASSERT_NE(nullptr, drive);
    Put("a.txt", "old");
    ASSERT_EQ(Keys({"a.txt"}), Names(drive));
    Drive::PathInfo info;
    ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "a.txt", &info));
    std::shared_ptr<Drive::OpenFile> file;
    if (c.queued) {
      // In the bucket once (fsync), then changed again: a queued file
      // whose old name holds an object.
      bool keep = false;
      ASSERT_EQ(0, drive->Open(info.inode, O_RDWR, &file, &keep));
      ASSERT_EQ(0, drive->Write(file.get(), 0, "mid", 3));
      ASSERT_EQ(0, drive->Fsync(file.get()));
      ASSERT_EQ(0, drive->Write(file.get(), 0, "new", 3));
    }
    testing_env::LogWatch log;
    Faults(c.next_run ? R"([{"kind": "delete", "times": 0, "action": "status", "status": 500}])"
                      : R"([{"kind": "delete", "action": "status", "status": 500}])");
    ASSERT_EQ(0, drive->Rename(Drive::kRootInode, "a.txt", Drive::kRootInode, "b.txt", false));
    if (file) {
      ASSERT_EQ(0, drive->Flush(file.get()));
      drive->Release(file.get());
    }
    // Never both names, however often the folder is listed.
    EXPECT_EQ(Keys({"b.txt"}), Names(drive));
    EXPECT_TRUE(log.Contains("\"a.txt\" could not be deleted after the rename to \"b.txt\""))
        << log.Text();
    if (c.next_run) {
      // The new content is up; only the delete is left for the next run.
      ASSERT_TRUE(QueueEmpties(drive));
      drive->StopWrites(std::chrono::seconds(5));
      EXPECT_EQ(Keys({"a.txt", "b.txt"}), BucketKeys());
      Faults("");
      drive = MakeDrive(&resumed);
      EXPECT_EQ(Keys({"b.txt"}), Names(drive));
    }
    EXPECT_TRUE(BucketBecomes({"b.txt"})) << testing_env::S3FaultReport(server(), bucket_);
    EXPECT_TRUE(QueueEmpties(drive));
    EXPECT_EQ(c.queued ? "new" : "old", Get("b.txt"));
    EXPECT_EQ(Keys({"b.txt"}), Names(drive));
  }
}

// A folder rename is done once every key moved, whatever delete of an old
// key failed (an object's, or a folder's marker): those are owed, and the
// old folder never comes back.
TEST_P(DriveFaultsServersTest, AFolderRenameOwesTheDeletesThatFailed) {
  struct Case {
    const char* name;
    const char* rules;
  };
  for (const Case& c :
       {Case{"an object's delete fails once",
             R"([{"kind": "delete", "nth": 1, "action": "status", "status": 503}])"},
        Case{"the marker's delete fails for a while",
             R"([{"kind": "delete", "key_contains": "d/", "nth": 3, "times": 2,
                  "action": "status", "status": 500}])"},
        Case{"a delete's answer is lost",
             R"([{"kind": "delete", "nth": 2, "action": "lose", "status": 500}])"}}) {
    SCOPED_TRACE(c.name);
    size_t resumed = 0;
    Drive* drive = Afresh(&resumed);
    ASSERT_NE(nullptr, drive);
    Drive::PathInfo info;
    ASSERT_EQ(0, drive->MakeFolder(Drive::kRootInode, "d", &info));
    Put("d/x", "X");
    Put("d/y", "Y");
    ASSERT_EQ(Keys({"d"}), Names(drive));
    ASSERT_EQ(Keys({"x", "y"}), Names(drive, info.inode));
    Faults(c.rules);
    ASSERT_EQ(0, drive->Rename(Drive::kRootInode, "d", Drive::kRootInode, "e", false));
    Drive::PathInfo moved;
    ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "e", &moved));
    EXPECT_EQ(Keys({"x", "y"}), Names(drive, moved.inode));
    EXPECT_TRUE(BucketBecomes({"e/", "e/x", "e/y"}))
        << testing_env::S3FaultReport(server(), bucket_);
    EXPECT_EQ(Keys({"e"}), Names(drive));
    EXPECT_EQ("X", Get("e/x"));
    EXPECT_EQ("Y", Get("e/y"));
  }
}

// The first change of a file fetches its object inside write(): an
// interrupt (the kernel's, when the caller gets a signal) ends that wait
// with EINTR, and the file is as it was; the next write fetches it again.
TEST_P(DriveFaultsServersTest, AnInterruptEndsTheFetchOfAFirstChange) {
  size_t resumed = 0;
  Drive* drive = Afresh(&resumed);
  ASSERT_NE(nullptr, drive);
  Put("big.bin", std::string(300 << 10, 'o'));
  Drive::PathInfo info;
  ASSERT_EQ(0, drive->Lookup(Drive::kRootInode, "big.bin", &info));
  std::shared_ptr<Drive::OpenFile> file;
  bool keep = false;
  ASSERT_EQ(0, drive->Open(info.inode, O_RDWR, &file, &keep));
  Faults(R"([{"kind": "get", "action": "hold", "seconds": 60}])");
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    drive->Interrupt(file.get());
  });
  // (Without the interrupt, the write would wait out the held request.)
  EXPECT_EQ(EINTR, drive->Write(file.get(), 0, "new", 3));
  interrupter.join();
  Faults("");
  drive->ClearInterrupt(file.get());
  ASSERT_EQ(0, drive->Write(file.get(), 0, "new", 3));
  ASSERT_EQ(0, drive->Flush(file.get()));
  drive->Release(file.get());
  EXPECT_TRUE(QueueEmpties(drive));
  EXPECT_EQ("new" + std::string((300 << 10) - 3, 'o'), Get("big.bin"));
}

// An upload the server stored but whose answer was lost, then a change of
// the file before the retry: the version in the bucket is the file's own
// earlier content, not another client's, and the change replaces it (a
// conflict copy of it was made).
TEST_P(DriveFaultsServersTest, AChangeAfterAnUploadWhoseAnswerWasLostIsNoConflict) {
  size_t resumed = 0;
  Drive* drive = Afresh(&resumed);
  ASSERT_NE(nullptr, drive);
  Faults(R"([{"kind": "put", "nth": 1, "action": "lose", "status": 500}])");
  Drive::PathInfo info;
  std::shared_ptr<Drive::OpenFile> file;
  ASSERT_EQ(0, drive->Create(Drive::kRootInode, "f.txt", O_RDWR | O_CREAT, &info, &file));
  ASSERT_EQ(0, drive->Write(file.get(), 0, "one", 3));
  ASSERT_EQ(0, drive->Flush(file.get()));
  drive->Release(file.get());
  // Stored, and the answer lost: the retry waits its pause.
  ASSERT_TRUE(BucketBecomes({"f.txt"}));
  bool keep = false;
  ASSERT_EQ(0, drive->Open(info.inode, O_RDWR, &file, &keep));
  ASSERT_EQ(0, drive->Write(file.get(), 0, "two, longer", 11));
  ASSERT_EQ(0, drive->Fsync(file.get()));
  drive->Release(file.get());
  EXPECT_TRUE(QueueEmpties(drive));
  EXPECT_EQ(Keys({"f.txt"}), BucketKeys());
  EXPECT_EQ("two, longer", Get("f.txt"));
}

// An upload the server keeps refusing is tried a bounded number of times,
// then shows as failed with the server's own words; the other files go up,
// and the file stays queued for the next run.
TEST_P(DriveFaultsServersTest, AnUploadTheServerKeepsRefusingEndsAsFailedWithItsCause) {
  retry_pause_ = std::chrono::milliseconds(10);
  size_t resumed = 0;
  Drive* drive = Afresh(&resumed);
  ASSERT_NE(nullptr, drive);
  Faults(R"([{"kind": "put", "key_contains": "refused", "times": 0, "action": "status",
             "status": 500}])");
  uint64_t refused = 0;
  for (const char* name : {"refused.txt", "fine.txt"}) {
    Drive::PathInfo info;
    std::shared_ptr<Drive::OpenFile> file;
    ASSERT_EQ(0, drive->Create(Drive::kRootInode, name, O_RDWR | O_CREAT, &info, &file));
    ASSERT_EQ(0, drive->Write(file.get(), 0, name, 4));
    ASSERT_EQ(0, drive->Flush(file.get()));
    drive->Release(file.get());
    if (refused == 0) refused = info.inode;
  }
  std::string state;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(0, drive->State(refused, &state));
    if (state.rfind("failed: ", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(0u, state.rfind("failed: the server answered 500 InternalError: injected by the "
                            "test front (rule 0 put",
                            0))
      << state;
  EXPECT_TRUE(BucketBecomes({"fine.txt"}));
  EXPECT_EQ(1u, drive->QueuedFiles());
  // Eight tries, no more.
  const std::string report = testing_env::S3FaultReport(server(), bucket_);
  EXPECT_NE(std::string::npos, report.find("\"fired\": 8")) << report;
  // The next run tries again, and the server takes it now.
  drive->StopWrites(std::chrono::seconds(5));
  Faults("");
  drive = MakeDrive(&resumed);
  EXPECT_EQ(1u, resumed);
  EXPECT_TRUE(BucketBecomes({"fine.txt", "refused.txt"}));
  EXPECT_EQ("refu", Get("refused.txt"));
}

INSTANTIATE_TEST_SUITE_P(Servers, DriveFaultsServersTest, ::testing::Values("s3fault"),
                         [](const auto& info) { return info.param; });

}  // namespace
