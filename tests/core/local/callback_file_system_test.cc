/*
 * Tests the callback file-system vocabulary and a few pieces of the local disk layer. Covered are
 * the result and access-mode names, the PathInfo dump format, Path, the handle defaults, the
 * initiator text, the drive defaults from the library, FileProps::CheckMasked, and how LockedTree
 * releases its lock. Most tests are tables of cases run in a loop, with SCOPED_TRACE naming the
 * failing case. Log checks read a LogWatch started inside the test, so only messages logged after
 * that point count.
 */
#include "core/local/callback_file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/hash/hash_calculator.h"
#include "core/local/std_q_read_write_lock_adapter.h"
#include "core/tree/file_tree.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_watch.h"

namespace {

using testing::ElementsAre;
using Callbacks = FileSystemCallbacks;

// What the code under test logged since |watch| began.
std::vector<std::string> Messages(const testing_env::LogWatch& watch) {
  // Only lines attributed to callback_file_system.cc are returned, so ElementsAre checks are not
  // affected by logging from elsewhere.
  return testing_env::Messages(watch, "callback_file_system.cc");
}

// Renders a value through its operator<<, so each test can check that the stream operator agrees
// with the matching ToStr function.
template <class T>
std::string Printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Values 0 to 23 each have a name; 24 (just past the last), -1 and the largest int32 must all fall
// back to "!UNKNOWN!", covering both sides of the range.
TEST(CallbackVocabularyTest, ResultTexts) {
  struct Case {
    int32_t value;
    const char* text;
  } const kCases[] = {
      {0, "OK"},
      {1, "FAILED"},
      {2, "NOT_FOUND"},
      {3, "IO_ERROR"},
      {4, "BAD_HANDLE"},
      {5, "NOT_A_DIRECTORY"},
      {6, "NOT_A_FILE"},
      {7, "NO_SPACE_LEFT"},
      {8, "CONTINUE"},
      {9, "END_OF_FILE"},
      {10, "IN_USE_BY_OTHERS"},
      {11, "ALREADY_EXISTS"},
      {12, "NOT_FOR_WRITING"},
      {13, "NOT_FOR_READING"},
      {14, "ACCESS_DENIED"},
      {15, "NAME_TOO_LONG"},
      {16, "NAME_INVALID"},
      {17, "DIRECTORY_NOT_EMPTY"},
      {18, "FILE_TOO_BIG"},
      {19, "DISK_UNAVAILABLE"},
      {20, "READ_ONLY"},
      {21, "ASYNC"},
      {22, "VIRUS_INFECTED"},
      {23, "BLOCKED"},
      {24, "!UNKNOWN!"},
      {-1, "!UNKNOWN!"},
      {0x7FFFFFFF, "!UNKNOWN!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // A cast from a plain integer is how the loop reaches values the enum never names.
    const auto result = static_cast<Callbacks::CallbackResult>(c.value);
    EXPECT_STREQ(c.text, Callbacks::CallbackResultToStr(result));
    EXPECT_EQ(c.text, Printed(result));
  }
}

// Access modes 0 to 3 are named; out-of-range values print "UNKNOWN", spelled without the
// exclamation marks used for results.
TEST(CallbackVocabularyTest, AccessModeTexts) {
  struct Case {
    int32_t value;
    const char* text;
  } const kCases[] = {
      {0, "DIRECTORY"},  {1, "READING"}, {2, "WRITING"},
      {3, "READ_WRITE"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto mode = static_cast<Callbacks::AccessMode>(c.value);
    EXPECT_STREQ(c.text, Callbacks::AccessModeToStr(mode));
    EXPECT_EQ(c.text, Printed(mode));
  }
}

// Each case starts from a default PathInfo, applies its setter and compares the dump. The expected
// texts show the format: kind (file, directory or root), ino_, s= for plain files only (the root's
// size 99 is dropped), t=, then rdonly and hid when set.
TEST(CallbackVocabularyTest, PathInfoDump) {
  struct Case {
    const char* name;
    std::function<void(Callbacks::PathInfo*)> set;
    const char* dump;
  } const kCases[] = {
      {"new", [](Callbacks::PathInfo*) {}, "{file ino_0 s=0 t=0}"},
      {"read-only hidden file",
       [](Callbacks::PathInfo* info) {
         info->inode = 5;
         info->size = 10;
         info->time = 7;
         info->readonly = true;
         info->hidden = true;
       },
       "{file ino_5 s=10 t=7 rdonly hid}"},
      {"root, its size not shown",
       [](Callbacks::PathInfo* info) {
         info->is_directory = true;
         info->is_root = true;
         info->inode = 1;
         info->size = 99;
         info->time = 2;
       },
       "{root ino_1 t=2}"},
      {"hidden directory",
       [](Callbacks::PathInfo* info) {
         info->is_directory = true;
         info->inode = 3;
         info->time = 4;
         info->hidden = true;
       },
       "{directory ino_3 t=4 hid}"},
      {"read-only directory",
       [](Callbacks::PathInfo* info) {
         info->is_directory = true;
         info->readonly = true;
       },
       "{directory ino_0 t=0 rdonly}"},
      {"64-bit numbers in decimal",
       [](Callbacks::PathInfo* info) {
         // The largest uint64, the size just past 32 bits and the huge time check that numbers
         // print in full unsigned decimal without truncation.
         info->inode = 18446744073709551615u;
         info->size = 5368709120u;
         info->time = 13300000000000000000u;
       },
       "{file ino_18446744073709551615 s=5368709120 t=13300000000000000000}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Callbacks::PathInfo info;
    c.set(&info);
    std::ostringstream out;
    info.Dump(out);
    EXPECT_EQ(c.dump, out.str());
  }
}

// A Path built from text refers to the caller's string, so that string must outlive the Path. A
// Path built from a number hands back the one shared kEmptyString.
TEST(CallbackVocabularyTest, PathByTextOrNumber) {
  const std::string text = "folder/file.txt";
  const Callbacks::Path by_text(text);
  EXPECT_TRUE(by_text.HasPathString());
  EXPECT_FALSE(by_text.HasPathId());
  EXPECT_EQ(&text, &by_text.PathString());  // The caller's string, not a copy.
  EXPECT_EQ(0u, by_text.PathId());

  // 1 << 40 does not fit in 32 bits, so a narrowing id would show up here.
  const Callbacks::Path by_number(uint64_t{1} << 40);
  EXPECT_FALSE(by_number.HasPathString());
  EXPECT_TRUE(by_number.HasPathId());
  EXPECT_EQ(uint64_t{1} << 40, by_number.PathId());
  EXPECT_EQ(&Callbacks::Path::kEmptyString, &by_number.PathString());
  EXPECT_EQ("", by_number.PathString());
}

// Default-constructed handles and volume information are all zero or empty; only
// AsyncHandle::handle decides IsInitialized.
TEST(CallbackVocabularyTest, HandlesStartEmpty) {
  Callbacks::AsyncHandle async;
  EXPECT_FALSE(async.IsInitialized());
  async.context[0] = 9;  // Only the handle proper counts.
  EXPECT_FALSE(async.IsInitialized());
  async.handle = 1;
  EXPECT_TRUE(async.IsInitialized());

  const Callbacks::DirListingHandle listing;
  EXPECT_EQ(0u, listing.id);
  EXPECT_EQ(0u, listing.position);
  EXPECT_EQ(0u, listing.kind);
  EXPECT_EQ(0u, listing.flags);
  for (const uint8_t byte : listing.state) EXPECT_EQ(0u, byte);
  EXPECT_EQ("", listing.pattern);

  const Callbacks::VolumeInformation volume;
  EXPECT_EQ(0u, volume.total_size);
  EXPECT_EQ(0u, volume.free_size);
  EXPECT_EQ("", volume.label);
}

// pid starts at -1, and both -1 and 0 count as not initialized, yet the text is still printed. The
// name, when present, comes before the pid, and is_self replaces both.
TEST(CallbackVocabularyTest, Initiator) {
  Callbacks::CallbackInitiator initiator;
  EXPECT_FALSE(initiator.IsInitialized());
  EXPECT_EQ(-1, initiator.pid);
  EXPECT_EQ(" [pid-1] ", Printed(initiator));
  initiator.pid = 0;
  EXPECT_FALSE(initiator.IsInitialized());

  initiator.pid = 4242;
  EXPECT_TRUE(initiator.IsInitialized());
  EXPECT_EQ(" [pid4242] ", Printed(initiator));
  initiator.process_name = std::make_shared<std::string>("explorer");
  EXPECT_EQ(" [explorer:4242] ", Printed(initiator));
  initiator.is_self = true;  // Wins over the name.
  EXPECT_EQ(" [self] ", Printed(initiator));
}

// Exposes the protected cb_opt_auto_manage_time so the test can see what SetCbOptAutoManageTime
// stored.
class RecordingCallbacks : public FileSystemCallbacks {
 public:
  bool auto_manage_time() const { return cb_opt_auto_manage_time; }
};

// A drive with nothing of its own: what the library gives every drive.
class BareDrive : public CallbackFileSystem {
 public:
  explicit BareDrive(std::shared_ptr<FileSystemCallbacks> callbacks)
      : CallbackFileSystem(std::move(callbacks)) {}

  // Exposes the protected normalize_unicode_ set by SetNormalizeUnicode.
  bool normalize_unicode() const { return normalize_unicode_; }
};

// Checks the drive defaults: valid driver signature, not mounted for all users, and
// read-only/read-write switching refused with an error log each. It also checks that the drive
// alone keeps its callbacks alive.
TEST(CallbackFileSystemTest, LibraryBehaviour) {
  auto callbacks = std::make_shared<RecordingCallbacks>();
  EXPECT_FALSE(callbacks->auto_manage_time());
  callbacks->SetCbOptAutoManageTime(true);
  EXPECT_TRUE(callbacks->auto_manage_time());

  // Taken before the move, because |callbacks| is empty afterwards; the weak pointer then tracks
  // whoever owns the object.
  const std::weak_ptr<FileSystemCallbacks> watched = callbacks;
  auto drive = std::make_unique<BareDrive>(std::move(callbacks));
  EXPECT_FALSE(watched.expired());  // The drive keeps its callbacks alive.
  EXPECT_FALSE(drive->normalize_unicode());
  drive->SetNormalizeUnicode(true);
  EXPECT_TRUE(drive->normalize_unicode());
  EXPECT_TRUE(drive->IsDriverSignatureValid());
  EXPECT_FALSE(drive->IsMountedForAllUsers());

  testing_env::LogWatch watch;
  EXPECT_FALSE(drive->SwitchToReadonly());
  EXPECT_FALSE(drive->SwitchToReadWrite());
  // Both "Not implemented." errors count as fatals on the watch, one per switch call.
  EXPECT_EQ(2u, watch.fatals());
  EXPECT_THAT(Messages(watch), ElementsAre("E Not implemented.", "E Not implemented."));

  // The drive held the last strong reference, so destroying it must free the callbacks.
  drive.reset();
  EXPECT_TRUE(watched.expired());
}

// Hashes |bytes| with a Vt calculator through Begin, Feed and Finish; different inputs give the
// distinct hashes the CheckMasked cases need.
SomeHash HashOf(const std::string& bytes) {
  auto calculator = SomeHash::CreateCalculator(SomeHash::Vt);
  calculator->Begin();
  calculator->Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return calculator->Finish();
}

// Only the properties named in the mask are compared, so NONE passes even when everything differs.
// A hash from another type counts as different. A differing or empty hash is accepted when the
// props size is 0. WAS_CHANGED fails once the node is marked changed. READONLY must match in both
// directions.
TEST(DiskQueriesTest, CheckMasked) {
  using Props = DiskQueries::FileProps;
  using Change = std::function<void(FileSystem::FileProperties*, FileNode*)>;
  // Leaves the matching baseline untouched.
  const Change kSame = [](FileSystem::FileProperties*, FileNode*) {};
  struct Case {
    const char* name;
    unsigned mask;
    Change change;
    bool expected;
  } const kCases[] = {
      {"NONE with everything different", Props::NONE,
       [](FileSystem::FileProperties* p, FileNode* node) {
         *p = FileSystem::FileProperties(HashOf("other"), 1, 2, 3, true);
         node->SetChanged(true);
       },
       true},
      {"all equal",
       Props::SIZE | Props::HASH | Props::TIME | Props::INODE | Props::WAS_CHANGED |
           Props::READONLY,
       kSame, true},
      {"SIZE differs", Props::SIZE, [](FileSystem::FileProperties* p, FileNode*) { p->size = 11; },
       false},
      {"SIZE differs, not asked", Props::HASH | Props::TIME | Props::INODE,
       [](FileSystem::FileProperties* p, FileNode*) { p->size = 11; }, true},
      {"HASH differs", Props::HASH,
       [](FileSystem::FileProperties* p, FileNode*) { p->hash = HashOf("other"); }, false},
      {"HASH of another type", Props::HASH,
       [](FileSystem::FileProperties* p, FileNode*) { p->hash = SomeHash(HashBase<16>{}); }, false},
      {"HASH differs for an empty file", Props::HASH,
       [](FileSystem::FileProperties* p, FileNode*) {
         // The size is set to 0 as well, so this differing hash is expected to pass.
         p->hash = HashOf("other");
         p->size = 0;
       },
       true},
      {"HASH empty for an empty file", Props::HASH,
       [](FileSystem::FileProperties* p, FileNode*) {
         // A default SomeHash stands for an empty hash.
         p->hash = SomeHash();
         p->size = 0;
       },
       true},
      {"TIME differs", Props::TIME, [](FileSystem::FileProperties* p, FileNode*) { p->time = 101; },
       false},
      {"INODE differs", Props::INODE,
       [](FileSystem::FileProperties* p, FileNode*) { p->inode = 6; }, false},
      {"WAS_CHANGED, node changed", Props::WAS_CHANGED,
       [](FileSystem::FileProperties*, FileNode* node) { node->SetChanged(true); }, false},
      {"node changed, not asked", Props::SIZE | Props::HASH | Props::TIME,
       [](FileSystem::FileProperties*, FileNode* node) { node->SetChanged(true); }, true},
      {"READONLY only in props", Props::READONLY,
       [](FileSystem::FileProperties* p, FileNode*) { p->readonly = true; }, false},
      {"READONLY only in the node", Props::READONLY,
       [](FileSystem::FileProperties*, FileNode* node) { node->SetReadonly(true); }, false},
      {"READONLY in both", Props::READONLY,
       [](FileSystem::FileProperties* p, FileNode* node) {
         p->readonly = true;
         node->SetReadonly(true);
       },
       true},
      {"one of several differs", Props::SIZE | Props::TIME | Props::INODE,
       [](FileSystem::FileProperties* p, FileNode*) { p->inode = 6; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SomeHash hash = HashOf("content");
    // Node and props take the same values in their own constructor orders; the "all equal" case
    // confirms they match under every mask before a case changes anything.
    FileNode node(10, hash, 100, 5, false, false);
    FileSystem::FileProperties props(hash, 5, 10, 100, false);
    c.change(&props, &node);
    EXPECT_EQ(c.expected, Props::CheckMasked(&node, props, c.mask));
  }
}

// Whether another thread can take |lock| for writing now (and gives it back).
bool FreeForOthers(utils::StdQReadWriteLockAdapter* lock) {
  // The probe runs on a separate thread, so it asks whether anyone still holds the lock, not
  // whether this thread could take it again; join comes before |got| is read.
  bool got = false;
  std::thread other([&] {
    got = lock->qt_lock()->tryLockForWrite();
    // A successful probe is undone at once, so checking never changes the lock's state.
    if (got) lock->unlock();
  });
  other.join();
  return got;
}

// A LockedTree adopts a lock its creator already holds, exclusive or shared, and releases it when
// destroyed. After a move only the new owner releases it.
TEST(DiskFileSystemTest, LockedTreeReleasesTheLockItWasGiven) {
  auto root = FolderNode::MakeRoot();
  utils::StdQReadWriteLockAdapter lock;

  // Taken before construction; the tree does not lock, it only unlocks.
  lock.lock();
  {
    const DiskFileSystem::LockedTree tree(root.get(), &lock);
    EXPECT_EQ(root.get(), tree.root);
    EXPECT_FALSE(FreeForOthers(&lock));
  }
  EXPECT_TRUE(FreeForOthers(&lock));

  // A shared hold is adopted and released the same way.
  lock.lock_shared();
  { const DiskFileSystem::LockedTree tree(root.get(), &lock); }
  EXPECT_TRUE(FreeForOthers(&lock));

  // Moved, the lock is released once, by the last owner.
  lock.lock();
  // Kept on the heap so the moved-from tree can be destroyed later, after the lock is taken again.
  auto first = std::make_unique<DiskFileSystem::LockedTree>(root.get(), &lock);
  {
    const DiskFileSystem::LockedTree second(std::move(*first));
    // The move clears the source's lock pointer, which is what keeps it from unlocking.
    EXPECT_EQ(nullptr, first->lock);
    EXPECT_FALSE(FreeForOthers(&lock));
  }
  EXPECT_TRUE(FreeForOthers(&lock));
  lock.lock();  // Held by someone else now: the moved-from tree must not free it.
  // Destroying the moved-from tree must leave the relocked lock held.
  first.reset();
  EXPECT_FALSE(FreeForOthers(&lock));
  // Releases the lock taken on the line above so the test ends with it free.
  lock.unlock();
}

}  // namespace
