/*
 * Checks FileSystem's value types and static helpers. It covers the text for each Result and
 * Change::Type value, with out-of-range casts falling back to an "Unknown" text. It also covers
 * equality, ordering and printing of file and folder properties, and which paths count as
 * canonical or relative canonical. Finally it covers how change records print and classify
 * themselves, and what the empty Revision reports. Each test builds its inputs locally and shares
 * no state with the others.
 */
#include "core/tree/file_system.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

namespace {

// Both ends of the range are probed. 19 is the first value after the last named result, and -1
// lies below zero; both must stream the fallback text.
TEST(FileSystemTest, ResultTexts) {
  struct Case {
    int value;
    const char* text;
  } const kCases[] = {{0, "Succeeded"}, {6, "Authorization invalid"}, {9, "Public link limit"},
                      {10, "Too early to process"}, {18, "Item missed"}, {19, "Unknown result"},
                      {-1, "Unknown result"}};
  for (const Case& c : kCases) {
    std::ostringstream out;
    out << static_cast<FileSystem::Result>(c.value);
    EXPECT_EQ(c.text, out.str());
  }
}

TEST(FileSystemTest, PropertiesEqualityIgnoresHashesOfEmptyFiles) {
  const SomeHash a = SomeHash::EmptyFileHash(SomeHash::Google);
  const SomeHash b = SomeHash(HashBase<16>::FromHexString("00112233445566778899AABBCCDDEEFF"));
  // In ToString the second argument shows as "ino_" and the third as the byte count. With a size
  // of 0, two different hashes still compare equal.
  EXPECT_EQ(FileSystem::FileProperties(a, 1, 0, 5, false),
            FileSystem::FileProperties(b, 1, 0, 5, false));
  // Once the size is 1, the same two hashes make the properties differ.
  EXPECT_NE(FileSystem::FileProperties(a, 1, 1, 5, false),
            FileSystem::FileProperties(b, 1, 1, 5, false));
  // The last flag takes part in equality even when hash, inode and size all match.
  EXPECT_NE(FileSystem::FileProperties(a, 1, 0, 5, false),
            FileSystem::FileProperties(a, 1, 0, 5, true));
  // Size 7 prints as "7b", inode 3 as "ino_3", the fourth argument 5 prints bare, and the true
  // flag adds "rdonly".
  EXPECT_EQ("(D41D8CD98F00B204E9800998ECF8427E 7b 5 ino_3 rdonly)",
            FileSystem::FileProperties(a, 3, 7, 5, true).ToString());
  // Folder properties print their second field and then the inode taken from the first; a false
  // flag adds nothing.
  EXPECT_EQ("(9 ino_4)", (FileSystem::FolderProperties{4, 9, false}).ToString());

  // small has size 1 and large size 2, so small orders first even though it carries the other
  // hash.
  const FileSystem::FileHashSize small{b, 1}, large{a, 2};
  EXPECT_TRUE(small < large);
  EXPECT_FALSE(large < small);
  EXPECT_NE(small, large);
}

// Canonical paths are non-empty and have no empty, "." or ".." segment, backslash, trailing slash
// or NUL byte. A leading slash keeps a path canonical but not relative, while names such as ".b"
// and "..c" are ordinary segments.
TEST(FileSystemTest, CanonicalPaths) {
  struct Case {
    std::string path;
    bool canonical, relative;
  } const kCases[] = {
      {"a/b", true, true},    {"/a/b", true, false}, {"a", true, true},
      {"a//b", false, false}, {"a/", false, false},  {"a\\b", false, false},
      {"a/./b", false, false}, {"../a", false, false}, {"", false, false},
      {"/", false, false},    {"a/..", false, false}, {std::string("a\0b", 3), false, false},
      {"a/.b/..c", true, true},
  };
  // SCOPED_TRACE prints the failing path, so a mismatch in either check names its case.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.canonical, FileSystem::IsCanonicalPath(c.path));
    EXPECT_EQ(c.relative, FileSystem::IsRelativeCanonicalPath(c.path));
  }
}

TEST(FileSystemTest, EveryResultAndChangeTypeHasItsText) {
  // The texts are listed in enum order, so index r is the text of Result value r.
  const char* const kTexts[] = {
      "Succeeded",      "Stopped",        "Failed",
      "Fatal",          "Conflict",       "Forbidden",
      "Authorization invalid", "Blocked", "Outdated",
      "Public link limit", "Too early to process", "Too large file",
      "Name too long",  "Bad name",       "Not permitted symlink",
      "Virus infected", "No space",       "Access denied",
      "Item missed"};
  // std::size(kTexts) is 19, so the loop covers values 0 to 18, and 19 is the first value with no
  // text of its own.
  for (int r = 0; r < static_cast<int>(std::size(kTexts)); ++r) {
    EXPECT_STREQ(kTexts[r], FileSystem::ResultToString(static_cast<FileSystem::Result>(r))) << r;
  }
  EXPECT_STREQ("Unknown result", FileSystem::ResultToString(static_cast<FileSystem::Result>(19)));
  EXPECT_STREQ("Unknown result", FileSystem::ResultToString(static_cast<FileSystem::Result>(-1)));
  EXPECT_STREQ("FILE_CREATE", FileSystem::Change::TypeToString(FileSystem::Change::FILE_CREATE));
  EXPECT_STREQ("DUMMY", FileSystem::Change::TypeToString(FileSystem::Change::DUMMY));
  EXPECT_STREQ("Unknown type",
               FileSystem::Change::TypeToString(static_cast<FileSystem::Change::Type>(-1)));
}

TEST(FileSystemTest, ChangeRecords) {
  FileSystem::Change change;
  change.type = FileSystem::Change::FILE_RENAME;
  change.path = "x";
  change.path2 = "y";
  // Size, hash, tree id and revision are still at their defaults here, so the text ends after
  // path2.
  EXPECT_EQ("FILE_RENAME \"x\", path2=\"y\"", change.ToString());
  change.size = 12;
  change.hash = SomeHash::EmptyFileHash(SomeHash::Google);
  change.revision = 7;
  // Only the first of the twelve bytes is 1, so the id prints as "01" followed by 22 zeros.
  const uint8_t id[12] = {1};
  change.treeId = TreeId(id);
  EXPECT_EQ("FILE_RENAME \"x\", path2=\"y\", size=12, hash=D41D8CD98F00B204E9800998ECF8427E, "
            "treeid:010000000000000000000000, rev:7",
            change.ToString());
  EXPECT_TRUE(change.IsFileChange());
  // 29 is one past the last type the loop below walks through.
  EXPECT_STREQ("Unknown type", FileSystem::Change::TypeToString(
                                   static_cast<FileSystem::Change::Type>(29)));

  for (int t = 0; t <= 28; ++t) {
    const auto type = static_cast<FileSystem::Change::Type>(t);
    // Types 0 to 5, 7, 8, 10 and 11 count as changes; 6, 9 and every type from 12 to 28 do not.
    const bool changed = t <= 5 || t == 7 || t == 8 || t == 10 || t == 11;
    EXPECT_EQ(changed, FileSystem::HasSomethingChanged(type)) << t;
  }
  FileSystem::Change quota;
  quota.type = FileSystem::Change::TOTAL_SIZE_SET;
  // TOTAL_SIZE_SET affects tree info only for a non-default tree id, whereas UNSHARE affects it
  // even with a default id.
  EXPECT_FALSE(quota.AffectsTreeInfo(TreeId()));
  EXPECT_TRUE(quota.AffectsTreeInfo(TreeId(id)));
  quota.type = FileSystem::Change::UNSHARE;
  EXPECT_TRUE(quota.AffectsTreeInfo(TreeId()));
}

TEST(FileSystemTest, RevisionNone) {
  // The empty revision has number 0 and both tree ids print as "FF" followed by zeros, unlike a
  // default TreeId.
  const FileSystem::Revision none = FileSystem::Revision::RevisionNone();
  EXPECT_EQ(0u, static_cast<uint64_t>(none));
  EXPECT_EQ("FF0000000000000000000000", none.tree_id1.ToHexString());
  EXPECT_EQ("FF0000000000000000000000", none.tree_id2.ToHexString());
  EXPECT_FALSE(none.HasFirst());
  // A revision built from a default TreeId and a number still has a first part, and the two-part
  // constructor adds a second.
  const FileSystem::Revision one(TreeId(), 5);
  EXPECT_EQ(5u, static_cast<uint64_t>(one));
  EXPECT_TRUE(one.HasFirst());
  EXPECT_FALSE(one.HasSecond());
  EXPECT_TRUE(FileSystem::Revision(TreeId(), 1, TreeId(), 2).HasSecond());
}

}  // namespace
