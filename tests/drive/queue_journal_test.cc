// The drive's queue journal: records as a crash leaves them, read back or
// set aside, never taken half.

#include "drive/queue_journal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using drive::QueueJournal;
using drive::QueueRecord;

TEST(QueueRecordTest, TextRoundTripsAnyName) {
  QueueRecord file;
  file.id = "0123456789abcdef";
  file.path = "docs/100% done\nand\r more=yes";
  file.base = "\"9b2cf535f27731c974343645a3985328-3\"";
  file.generation = 7;
  file.mtime = 1765700000;
  file.deleted = true;
  file.conflict = "docs/100% done (conflict 2026-12-14 101500 2)";
  QueueRecord back;
  ASSERT_TRUE(drive::ParseQueueRecord(drive::FormatQueueRecord(file), &back));
  EXPECT_EQ(file.path, back.path);
  EXPECT_EQ(file.base, back.base);
  EXPECT_EQ(7u, back.generation);
  EXPECT_EQ(1765700000u, back.mtime);
  EXPECT_TRUE(back.deleted);
  EXPECT_FALSE(back.replace);
  EXPECT_EQ(file.conflict, back.conflict);

  QueueRecord rename;
  rename.kind = QueueRecord::Kind::kRename;
  rename.id = "fedcba9876543210";
  rename.from = "old";
  rename.to = "new/place";
  ASSERT_TRUE(drive::ParseQueueRecord(drive::FormatQueueRecord(rename), &back));
  EXPECT_EQ(QueueRecord::Kind::kRename, back.kind);
  EXPECT_EQ("old", back.from);
  EXPECT_EQ("new/place", back.to);

  // A key still to be deleted: an object's, or a folder's marker.
  for (const char* key : {"old/x.txt", "old/"}) {
    QueueRecord owed;
    owed.kind = QueueRecord::Kind::kDelete;
    owed.id = "00112233445566778899aabbccddeeff";
    owed.path = key;
    ASSERT_TRUE(drive::ParseQueueRecord(drive::FormatQueueRecord(owed), &back));
    EXPECT_EQ(QueueRecord::Kind::kDelete, back.kind);
    EXPECT_EQ(key, back.path);
  }
  // Only its key: lines a file's record would hold are not its.
  const std::string stray =
      "korvo-queue 1\nid=0123456789abcdef\nkind=delete\npath=a\ngeneration=3\ndeleted=1\n";
  ASSERT_TRUE(drive::ParseQueueRecord(stray, &back));
  EXPECT_EQ(QueueRecord::Kind::kDelete, back.kind);
  EXPECT_EQ("a", back.path);
  EXPECT_EQ(0u, back.generation);
  EXPECT_FALSE(back.deleted);
  // Without its key it is not a record.
  QueueRecord keyless;
  keyless.kind = QueueRecord::Kind::kDelete;
  keyless.id = "00112233445566778899aabbccddeeff";
  EXPECT_FALSE(drive::ParseQueueRecord(drive::FormatQueueRecord(keyless), &back));
}

TEST(QueueRecordTest, RefusesWhatItDidNotWrite) {
  const std::string good =
      "korvo-queue 1\nid=0123456789abcdef\nkind=file\npath=a\ngeneration=1\nmtime=2\n";
  QueueRecord record;
  ASSERT_TRUE(drive::ParseQueueRecord(good, &record));
  // The present format: its last line checks the rest.
  QueueRecord deleted;
  deleted.id = "0123456789abcdef";
  deleted.path = "a";
  deleted.generation = 3;
  deleted.deleted = true;
  const std::string checked = drive::FormatQueueRecord(deleted);
  ASSERT_TRUE(drive::ParseQueueRecord(checked, &record));
  EXPECT_TRUE(record.deleted);
  const size_t check = checked.rfind("check=");
  ASSERT_NE(std::string::npos, check);
  const size_t deleted_line = checked.find("deleted=1\n");
  ASSERT_NE(std::string::npos, deleted_line);
  std::string flipped = checked;
  flipped[checked.find("generation=3") + 11] = '4';
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another header", "korvo-queue 3\nid=0123456789abcdef\nkind=file\npath=a\n"},
      // Cut at a line's end: it once read as a file not deleted.
      {"cut before its last lines", checked.substr(0, deleted_line)},
      {"without its check line", checked.substr(0, check)},
      {"cut in its check line", checked.substr(0, checked.size() - 3) + "\n"},
      {"a byte changed", flipped},
      {"a line after its check", checked + "deleted=0\n"},
      {"cut in a line", good.substr(0, good.size() - 1)},
      {"no path", "korvo-queue 1\nid=0123456789abcdef\nkind=file\n"},
      {"a short id", "korvo-queue 1\nid=0123\nkind=file\npath=a\n"},
      {"an unknown kind", "korvo-queue 1\nid=0123456789abcdef\nkind=link\npath=a\n"},
      {"a bad escape", "korvo-queue 1\nid=0123456789abcdef\nkind=file\npath=a%41\n"},
      {"a bad number", "korvo-queue 1\nid=0123456789abcdef\nkind=file\npath=a\ngeneration=-1\n"},
      {"a rename without its target", "korvo-queue 1\nid=0123456789abcdef\nkind=rename\nfrom=a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(drive::ParseQueueRecord(c.text, &record)) << c.why;
  }
}

// What a killed run leaves: records come back, content never committed and
// temporary files go, a damaged record is set aside rather than taken.
TEST(QueueJournalTest, OpenKeepsRecordsAndDropsTheRest) {
  const std::string folder = testing_env::MakeTempDir("queue") + "/journal";
  auto journal = std::make_unique<QueueJournal>(folder);
  std::vector<QueueRecord> records;
  ASSERT_EQ(0, journal->Open(&records));
  EXPECT_TRUE(records.empty());
  QueueRecord record;
  record.id = journal->NewId();
  record.path = "a.txt";
  record.generation = 1;
  ASSERT_EQ(0, journal->Write(record));
  testing_env::WriteFile(journal->DataPath(record.id), "content");
  testing_env::WriteFile(journal->WorkPath(record.id), "half written");
  testing_env::WriteFile(journal->UploadPath(record.id), "content");
  testing_env::WriteFile(folder + "/" + record.id + ".rec.tmp123-4", "partial");
  testing_env::WriteFile(folder + "/00000000000000aa.rec", "korvo-queue 1\nid=00000000000");
  // The damaged record's content stays beside it; content whose record was
  // never written goes (it was once left behind for good).
  testing_env::WriteFile(folder + "/00000000000000aa.data", "kept aside");
  testing_env::WriteFile(folder + "/" + std::string(32, 'f') + ".data", "no record");

  // One process at a time: the first journal still holds the folder.
  QueueJournal again(folder);
  EXPECT_EQ(EBUSY, again.Open(&records));
  journal.reset();
  ASSERT_EQ(0, again.Open(&records));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("a.txt", records[0].path);
  std::string listing;
  ASSERT_EQ(0, testing_env::RunCommand("cd '" + folder + "' && ls -A | sort", &listing));
  EXPECT_EQ("00000000000000aa.data\n00000000000000aa.rec.damaged\n" + record.id + ".data\n" +
                record.id + ".rec\nlock\n",
            listing);
  std::string mode;
  ASSERT_EQ(0, testing_env::RunCommand("stat -c %a '" + folder + "/" + record.id + ".rec' '" +
                                           folder + "'",
                                       &mode));
  EXPECT_EQ("600\n700\n", mode);

  again.Remove(record.id);
  ASSERT_EQ(0, again.Open(&records));
  EXPECT_TRUE(records.empty());
}

}  // namespace
