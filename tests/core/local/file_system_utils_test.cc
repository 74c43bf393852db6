/*
 * Exercises the filesystem helpers in utils against a fresh temporary folder made for each test:
 * existence and folder checks, removal, rename, file and tree copies, folder creation, moves
 * within and across mounts, folder sizes, file sizes and a program's version. Each case opens a
 * LogWatch and compares what the helpers logged word for word with the expected lines, so a change
 * to a message text breaks these tests. Tests that need a second disk mount a small tmpfs inside
 * the temporary folder and skip when the machine refuses. TearDown detaches those mounts.
 * FaultyLocalDisk injects write failures to show that a partial copy is removed.
 */
#include "core/local/file_system_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <boost/system/error_code.hpp>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/infra/tally_logger.h"
#include "core/settings/app_info.h"
#include "tests/core/local/faulty_local_disk.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

namespace {

using boost::system::error_code;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testing_env::LogWatch;
namespace errc = boost::system::errc;
namespace stdfs = std::filesystem;

// What the code under test logged since |watch| began.
std::vector<std::string> Messages(const testing_env::LogWatch& watch) {
  return testing_env::Messages(watch, "file_system_utils.cc");
}

bool Exists(const std::string& path) {
  struct stat st = {};
  // lstat rather than stat, so a dangling symbolic link still counts as present; the removal
  // checks depend on seeing the link itself.
  return ::lstat(path.c_str(), &st) == 0;
}

// Everything below |dir|: relative path to content, "<dir>" for a folder,
// "-> target" for a symbolic link.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  // With its default options recursive_directory_iterator does not descend through a symbolic link
  // to a folder, so such a link appears once as a "-> target" entry and not as its contents.
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    // For example, with |dir| "/tmp/x" the entry "/tmp/x/a/b" is keyed "a/b".
    const std::string relative = stdfs::relative(entry.path(), dir).string();
    // The symlink test must come before is_directory, which follows links; otherwise a link to a
    // folder would be recorded as "<dir>".
    if (entry.is_symlink()) {
      tree[relative] = "-> " + stdfs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[relative] = "<dir>";
    } else {
      tree[relative] = testing_env::ReadFile(entry.path().string());
    }
  }
  return tree;
}

// Gives each test its own temporary folder, and the tests name paths relative to it through At;
// mounts_ lists the tmpfs mounts to undo.
class FileSystemUtilsTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = testing_env::MakeTempDir("file_utils"); }

  void TearDown() override {
    // Mounts are undone newest first, so one made inside another would come off before its parent;
    // MNT_DETACH lets the unmount go through even while something still uses the mount.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      EXPECT_EQ(0, ::umount2(it->c_str(), MNT_DETACH)) << *it << ": " << std::strerror(errno);
    }
  }

  // The path is not normalised: At("a/b/d/") keeps its trailing slash, which one of the
  // CreateDirectoryCL steps depends on.
  std::string At(const std::string& path) const { return dir_ + "/" + path; }

  void Write(const std::string& path, const std::string& bytes) {
    testing_env::WriteFile(At(path), bytes);
  }
  // An ASSERT inside a void helper ends only the helper; the test is marked failed but goes on
  // from its call.
  void MakeDir(const std::string& path) { ASSERT_EQ(0, ::mkdir(At(path).c_str(), 0755)) << path; }
  void Link(const std::string& target, const std::string& path) {
    ASSERT_EQ(0, ::symlink(target.c_str(), At(path).c_str())) << path;
  }

  // Mounts a fresh tmpfs of |bytes| at At(path), made for it; unmounted by
  // TearDown. Empty, or why it could not.
  std::string MountTmpfs(const std::string& path, size_t bytes) {
    ::mkdir(At(path).c_str(), 0755);
    // For bytes 1 << 20 the options read "size=1048576,mode=0755". The mkdir result is not
    // checked: if the folder cannot be made, the mount fails and its error is returned.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // Mounting needs CAP_SYS_ADMIN; the errno text becomes the reason MOUNT_OR_SKIP gives for the
    // skip.
    if (::mount("tmpfs", At(path).c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return std::strerror(errno);
    }
    // Recorded only after a mount succeeded, so TearDown unmounts nothing this fixture did not
    // mount.
    mounts_.push_back(At(path));
    return std::string();
  }
  // MS_REMOUNT changes the flags of the tmpfs already at At(path) and keeps the files written into
  // it; false when the remount is refused.
  bool RemountReadOnly(const std::string& path) {
    return ::mount("tmpfs", At(path).c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  std::string dir_;
  std::vector<std::string> mounts_;
};

// A macro and not a method because GTEST_SKIP returns from the test body it appears in; the
// do/while(false) lets the macro stand as one statement before a semicolon.
#define MOUNT_OR_SKIP(path, bytes)                                                       \
  do {                                                                                   \
    const std::string why = MountTmpfs(path, bytes);                                     \
    if (!why.empty()) {                                                                  \
      GTEST_SKIP() << "This machine does not let the test mount a tmpfs (it needs root " \
                      "with CAP_SYS_ADMIN): "                                            \
                   << why;                                                               \
    }                                                                                    \
  } while (false)

// Each path is asked both ways, PathExists and IsDirectory, so both helpers are held to the same
// table.
TEST_F(FileSystemUtilsTest, PathExistsAndIsDirectory) {
  MakeDir("dir");
  Write("file", "x");
  Link("nowhere", "dangling");
  Link("dir", "dir_link");
  // Two links naming each other make a loop the status query cannot resolve, the only case in the
  // table where the query itself fails.
  Link("loop_b", "loop_a");
  Link("loop_a", "loop_b");
  // A dangling link counts as absent, a path through a regular file ("file/child") is absent
  // without an error, and "dir_link" shows links are followed to their target.
  struct Case {
    const char* path;
    bool exists;
    bool directory;
    bool fails;  // The status query itself fails, and says so.
  } const kCases[] = {
      {"dir", true, true, false},       {"file", true, false, false},
      {"missing", false, false, false}, {"dangling", false, false, false},
      {"dir_link", true, true, false},  {"file/child", false, false, false},
      {"loop_a", false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string path = At(c.path);
    for (const bool ask_directory : {false, true}) {
      LogWatch watch;
      // Preset to an error so that a call that succeeds has to clear it, not just leave it alone.
      error_code ec = errc::make_error_code(errc::io_error);
      const bool answer =
          ask_directory ? utils::IsDirectory(path, &ec) : utils::PathExists(path, &ec);
      EXPECT_EQ(ask_directory ? c.directory : c.exists, answer);
      if (c.fails) {
        // IsDirectory reports the loop with the same "check path exists" text as PathExists.
        EXPECT_EQ(errc::too_many_symbolic_link_levels, ec);
        EXPECT_THAT(Messages(watch), ElementsAre("W Failed check path exists, error: " +
                                                 ec.message() + ", path: \"" + path + "\""));
      } else {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_THAT(Messages(watch), IsEmpty());
      }
    }
  }
  EXPECT_TRUE(utils::PathExists(At("file")));  // No error code asked for.
}

TEST_F(FileSystemUtilsTest, Remove) {
  Write("file", "x");
  MakeDir("empty");
  MakeDir("full");
  Write("full/inside", "x");
  Link("nowhere", "dangling");
  struct Case {
    const char* path;
    errc::errc_t error;  // success: removed
  } const kCases[] = {
      {"file", errc::success},
      {"empty", errc::success},
      {"dangling", errc::success},  // The link itself.
      {"missing", errc::no_such_file_or_directory},
      {"full", errc::directory_not_empty},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string path = At(c.path);
    LogWatch watch;
    error_code ec;
    // The result and |ec| must agree: true exactly when the table expects success.
    EXPECT_EQ(c.error == errc::success, utils::Remove(path, &ec));
    EXPECT_EQ(c.error, ec) << ec.message();
    if (c.error == errc::success) {
      EXPECT_FALSE(Exists(path));
      EXPECT_THAT(Messages(watch), IsEmpty());
    } else {
      EXPECT_THAT(Messages(watch), ElementsAre("W Failed remove, error: " + ec.message() +
                                               ", file: \"" + path + "\""));
    }
  }
  // The failed removal of "full" left it whole: Remove does not descend into a folder.
  EXPECT_TRUE(Exists(At("full/inside")));
}

TEST_F(FileSystemUtilsTest, RemoveRecursively) {
  MakeDir("tree");
  MakeDir("tree/sub");
  Write("tree/sub/file", "x");
  Link("/", "tree/link_to_root");  // Removed, not followed.
  Write("single", "x");
  LogWatch watch;
  // One error code serves every call below, so the check after the last call is the only one made
  // on it.
  error_code ec;
  EXPECT_TRUE(utils::RemoveRecursively(At("tree"), &ec));
  EXPECT_FALSE(Exists(At("tree")));
  EXPECT_TRUE(utils::RemoveRecursively(At("single"), &ec));
  EXPECT_FALSE(Exists(At("single")));
  EXPECT_TRUE(utils::RemoveRecursively(At("missing"), &ec));  // Nothing to do.
  EXPECT_FALSE(ec);
  EXPECT_THAT(Messages(watch), IsEmpty());
  // Had the link to "/" been followed, the walk would have deleted under the root; /proc still
  // being there shows it removed the link alone.
  EXPECT_TRUE(Exists("/proc"));
}

TEST_F(FileSystemUtilsTest, Rename) {
  Write("from", "new");
  Write("to", "old");
  error_code ec;
  // Renaming onto an existing file replaces it.
  EXPECT_TRUE(utils::Rename(At("from"), At("to"), &ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(Exists(At("from")));
  EXPECT_EQ("new", testing_env::ReadFile(At("to")));

  MakeDir("dir");
  Write("dir/file", "x");
  EXPECT_TRUE(utils::Rename(At("dir"), At("moved"), &ec));
  EXPECT_EQ("x", testing_env::ReadFile(At("moved/file")));

  // In the table: a missing source and a missing destination folder both give
  // no_such_file_or_directory, and a file renamed over an existing folder gives is_a_directory.
  struct Case {
    const char* from;
    const char* to;
    errc::errc_t error;
  } const kCases[] = {
      {"missing", "anywhere", errc::no_such_file_or_directory},
      {"to", "no_folder/to", errc::no_such_file_or_directory},
      {"to", "moved", errc::is_a_directory},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    LogWatch watch;
    EXPECT_FALSE(utils::Rename(At(c.from), At(c.to), &ec));
    EXPECT_EQ(c.error, ec) << ec.message();
    // Rename failures are logged at level E, and the watch counts exactly one line as fatal,
    // unlike the W warnings of the other helpers.
    EXPECT_EQ(1u, watch.fatals());
    EXPECT_THAT(Messages(watch),
                ElementsAre("E Failed rename, error: " + ec.message() + ", from: \"" + At(c.from) +
                            "\", to: \"" + At(c.to) + "\""));
  }
  // None of the failed renames touched "to", which still holds what the first rename put there.
  EXPECT_EQ("new", testing_env::ReadFile(At("to")));
}

TEST_F(FileSystemUtilsTest, CopyFileW) {
  Write("source", "content");
  Write("taken", "old");
  error_code ec;
  {
    LogWatch watch;
    // The destination does not exist yet; the source is left as it was.
    EXPECT_TRUE(utils::CopyFileW(At("source"), At("copy"), &ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ("content", testing_env::ReadFile(At("copy")));
    EXPECT_EQ("content", testing_env::ReadFile(At("source")));
    EXPECT_THAT(Messages(watch), IsEmpty());
  }
  struct Case {
    const char* from;
    const char* to;
    errc::errc_t error;
  } const kCases[] = {
      {"source", "taken", errc::file_exists},
      {"missing", "copy2", errc::no_such_file_or_directory},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    LogWatch watch;
    EXPECT_FALSE(utils::CopyFileW(At(c.from), At(c.to), &ec));
    EXPECT_EQ(c.error, ec) << ec.message();
    EXPECT_THAT(Messages(watch),
                ElementsAre("W Failed copy, error: " + ec.message() + ", from: \"" + At(c.from) +
                            "\", to: \"" + At(c.to) + "\""));
  }
  // Copying onto "taken" did not overwrite it, and the copy from a missing source made no file.
  EXPECT_EQ("old", testing_env::ReadFile(At("taken")));
  EXPECT_FALSE(Exists(At("copy2")));

  // A copy that fails half way leaves nothing behind.
  Write("large", std::string(1 << 20, 'x'));
  // While |disk| lives the second write call on the local disk fails with kNoSpace; the 1 MiB
  // source makes the copy reach that second write after part of it is already on disk.
  testing_env::FaultyLocalDisk disk;
  disk.FailNth("write", 2, LocalDisk::Error::kNoSpace);
  LogWatch watch;
  EXPECT_FALSE(utils::CopyFileW(At("large"), At("half"), &ec));
  EXPECT_EQ(errc::no_space_on_device, ec) << ec.message();
  // The part already written is gone, not left under the destination name.
  EXPECT_FALSE(Exists(At("half")));
  EXPECT_EQ(1u, watch.fails());
}

TEST_F(FileSystemUtilsTest, CreateDirectoryCL) {
  Write("file", "x");
  // In order: each step sees what the ones before made.
  struct Step {
    const char* path;
    bool ok_if_exists;
    bool result;
    errc::errc_t error;
  } const kSteps[] = {
      {"a/b/c", false, true, errc::success},
      {"a/b/c", true, true, errc::success},
      {"a/b/c", false, false, errc::success},  // Nothing to make is not an error.
      {"a/b/d/", false, true, errc::success},
      {"a/b/d/", false, false, errc::success},
      {"file/sub", true, false, errc::not_a_directory},
      {"file", true, true, errc::success},  // Exists, if not as a directory.
  };
  for (const Step& s : kSteps) {
    // The trace names both inputs because the same path repeats with different flags.
    SCOPED_TRACE(testing::Message() << s.path << ", ok_if_exists " << s.ok_if_exists);
    LogWatch watch;
    error_code ec;
    EXPECT_EQ(s.result, utils::CreateDirectoryCL(At(s.path), s.ok_if_exists, &ec));
    EXPECT_EQ(s.error, ec) << ec.message();
    if (s.error == errc::success) {
      EXPECT_THAT(Messages(watch), IsEmpty());
    } else {
      EXPECT_THAT(Messages(watch), ElementsAre("W Failed to create directory, error: " +
                                               ec.message() + ", path: \"" + At(s.path) + "\""));
    }
  }
  // Every folder on the way was made once, and the regular file "file" was left a file.
  EXPECT_EQ(
      (std::map<std::string, std::string>{
          {"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c", "<dir>"}, {"a/b/d", "<dir>"}, {"file", "x"}}),
      Tree(dir_));
}

TEST_F(FileSystemUtilsTest, ReadOnlyFileSystemRefusesChanges) {
  // Permissions do not stop root, a read-only mount does.
  MOUNT_OR_SKIP("ro", 1 << 20);
  // Filled while the mount is still writable, so the checks have a file and a folder to fail on.
  Write("ro/kept", "x");
  ASSERT_EQ(0, ::mkdir(At("ro/folder").c_str(), 0755));
  ASSERT_TRUE(RemountReadOnly("ro")) << std::strerror(errno);

  struct Case {
    const char* name;
    // Each case runs one helper, and its log line is its |line| text, the error's text, then
    // |after|.
    std::function<bool(error_code*)> run;
    std::string line;  // Before the error's text.
    std::string after;
  } const kCases[] = {
      {"create",
       [&](error_code* ec) { return utils::CreateDirectoryCL(At("ro/new/deeper"), true, ec); },
       "W Failed to create directory, error: ", ", path: \"" + At("ro/new/deeper") + "\""},
      {"remove", [&](error_code* ec) { return utils::Remove(At("ro/kept"), ec); },
       "W Failed remove, error: ", ", file: \"" + At("ro/kept") + "\""},
      {"remove a tree",
       [&](error_code* ec) { return utils::RemoveRecursively(At("ro/folder"), ec); },
       "W Failed recursive remove, error: ", ", path: \"" + At("ro/folder") + "\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogWatch watch;
    error_code ec;
    // Creating "ro/new/deeper" fails even with ok_if_exists, since nothing on the read-only mount
    // can be made.
    EXPECT_FALSE(c.run(&ec));
    EXPECT_EQ(errc::read_only_file_system, ec) << ec.message();
    EXPECT_THAT(Messages(watch), ElementsAre(c.line + ec.message() + c.after));
  }
  // Neither removal took anything away from the mount.
  EXPECT_EQ((std::map<std::string, std::string>{{"folder", "<dir>"}, {"kept", "x"}}),
            Tree(At("ro")));
}

TEST_F(FileSystemUtilsTest, CopyRecursively) {
  MakeDir("src");
  MakeDir("src/sub");
  MakeDir("src/sub/empty");
  Write("src/top.txt", "top");
  Write("src/sub/inner.txt", "inner");
  const auto source_tree = Tree(At("src"));
  error_code ec;
  {
    LogWatch watch;
    // The parent "out" does not exist yet; the copy makes the whole destination path.
    EXPECT_TRUE(utils::CopyRecursively(At("src"), At("out/copy"), false, &ec));
    EXPECT_FALSE(ec);
    // The copy matches the source, and the source is unchanged.
    EXPECT_EQ(source_tree, Tree(At("out/copy")));
    EXPECT_EQ(source_tree, Tree(At("src")));
    EXPECT_THAT(Messages(watch), IsEmpty());
  }

  // One file onto an existing one: only with |replace|.
  Write("other", "other");
  {
    LogWatch watch;
    // Without |replace| one file onto an existing file fails with file_exists, logs at info level
    // and keeps the target's bytes.
    EXPECT_FALSE(utils::CopyRecursively(At("other"), At("src/top.txt"), false, &ec));
    EXPECT_EQ(errc::file_exists, ec);
    EXPECT_EQ("top", testing_env::ReadFile(At("src/top.txt")));
    EXPECT_THAT(Messages(watch),
                ElementsAre("I File already exists in destination: " + At("src/top.txt")));
  }
  {
    LogWatch watch;
    // With |replace| the same copy succeeds and announces the replacement.
    EXPECT_TRUE(utils::CopyRecursively(At("other"), At("src/top.txt"), true, &ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ("other", testing_env::ReadFile(At("src/top.txt")));
    EXPECT_THAT(Messages(watch), ElementsAre("I Replacing existing file: " + At("src/top.txt")));
  }

  // A tree onto its earlier copy.
  EXPECT_FALSE(utils::CopyRecursively(At("src"), At("out/copy"), false, &ec));
  // The tree copy without |replace| failed and left the file already in the earlier copy as it was
  // ("top", though the source now holds "other").
  EXPECT_EQ("top", testing_env::ReadFile(At("out/copy/top.txt")));
  // With |replace| the copy brings out/copy level with the changed source.
  EXPECT_TRUE(utils::CopyRecursively(At("src"), At("out/copy"), true, &ec));
  EXPECT_EQ(Tree(At("src")), Tree(At("out/copy")));

  // What is not a regular file or a folder is not copied.
  Link("top.txt", "src/sub/link");
  // Two links: one inside src/sub, pointing to a name in its own folder, and one at the top, to
  // src/top.txt.
  Link("src/top.txt", "link");
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> lines;  // Each followed by the error's text.
  } const kCases[] = {
      {"link", "link_copy", {"W Skipping copy, not a regular file: " + At("link")}},
      {"missing", "missing_copy", {"W Skipping copy, not a regular file: " + At("missing")}},
      {"src/sub",
       "sub_copy",
       {"W Skipping copy, not a regular file: " + At("src/sub/link"),
        "W Failed copy \"" + At("src/sub/link") + "\" to \"" + At("sub_copy/link") +
            "\". error: "}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    LogWatch watch;
    // Every case fails and sets |ec|: a link or a missing path is refused outright, and a folder
    // holding a link fails as a whole after skipping it.
    EXPECT_FALSE(utils::CopyRecursively(At(c.from), At(c.to), true, &ec));
    EXPECT_TRUE(ec);
    std::vector<std::string> expected = c.lines;
    for (std::string& line : expected) {
      // By the table's convention a line ending in a space takes the error's text; the other lines
      // end with a path and are compared as they stand.
      if (line.back() == ' ') line += ec.message();
    }
    EXPECT_EQ(expected, Messages(watch));
    // Neither for the folder case nor the others is any link made at the destination.
    EXPECT_FALSE(Exists(At(c.to) + "/link"));
  }
}

TEST_F(FileSystemUtilsTest, MoveWithinOneDisk) {
  Write("file", "content");
  MakeDir("dir");
  Write("dir/inner", "inner");
  error_code ec;
  {
    LogWatch watch;
    // Source and destination share one file system, so the move is done by renaming and none of
    // the cross-disk log lines appear.
    EXPECT_TRUE(utils::MoveCrossDisk(At("file"), At("moved_file"), &ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(utils::MoveDirCrossDisk(At("dir"), At("moved_dir"), false, &ec));
    EXPECT_FALSE(ec);
    EXPECT_THAT(Messages(watch), IsEmpty());  // Renamed, not copied.
  }
  EXPECT_EQ((std::map<std::string, std::string>{
                {"moved_dir", "<dir>"}, {"moved_dir/inner", "inner"}, {"moved_file", "content"}}),
            Tree(dir_));

  // A rename that fails for a reason other than two disks is a failed move,
  // its error in |ec|.
  struct Case {
    const char* name;
    std::function<bool(error_code*)> move;
    errc::errc_t error;
  } const kCases[] = {
      {"file, missing source",
       [&](error_code* e) { return utils::MoveCrossDisk(At("missing"), At("x"), e); },
       errc::no_such_file_or_directory},
      {"file, missing destination folder",
       [&](error_code* e) { return utils::MoveCrossDisk(At("moved_file"), At("no/x"), e); },
       errc::no_such_file_or_directory},
      {"folder, missing source",
       [&](error_code* e) { return utils::MoveDirCrossDisk(At("missing"), At("x"), false, e); },
       errc::no_such_file_or_directory},
      {"folder onto a file",
       [&](error_code* e) {
         return utils::MoveDirCrossDisk(At("moved_dir"), At("moved_file"), false, e);
       },
       errc::not_a_directory},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogWatch watch;
    error_code case_ec;
    // Each case gets its own error code, so no value from an earlier case can satisfy the check.
    EXPECT_FALSE(c.move(&case_ec));
    EXPECT_EQ(c.error, case_ec) << case_ec.message();
    // Unlike Rename, these failed moves log nothing; the caller gets only the error.
    EXPECT_THAT(Messages(watch), IsEmpty());
  }
  // The failed moves left both the file and the folder where they were.
  EXPECT_EQ("content", testing_env::ReadFile(At("moved_file")));
  EXPECT_EQ("inner", testing_env::ReadFile(At("moved_dir/inner")));
}

TEST_F(FileSystemUtilsTest, MoveAcrossDisks) {
  // A 16 MiB tmpfs: a separate file system, so renaming onto it cannot succeed and the helpers
  // fall back to copying.
  MOUNT_OR_SKIP("other_disk", 16 << 20);
  Write("file", "content");
  MakeDir("dir");
  MakeDir("dir/sub");
  Write("dir/sub/inner", "inner");
  Write("dir/top", "top");
  const auto dir_tree = Tree(At("dir"));
  error_code ec;

  {
    LogWatch watch;
    EXPECT_TRUE(utils::MoveCrossDisk(At("file"), At("other_disk/file"), &ec));
    EXPECT_FALSE(ec) << ec.message();
    // One info line says the rename could not be done and the move went by copying.
    EXPECT_THAT(Messages(watch),
                ElementsAre("I Renaming across disks is not possible. Copying from " + At("file") +
                            " to " + At("other_disk/file")));
  }
  // After the copy the source is removed, so the file exists only on the other disk.
  EXPECT_FALSE(Exists(At("file")));
  EXPECT_EQ("content", testing_env::ReadFile(At("other_disk/file")));

  {
    LogWatch watch;
    EXPECT_TRUE(utils::MoveDirCrossDisk(At("dir"), At("other_disk/dir"), false, &ec));
    EXPECT_FALSE(ec) << ec.message();
    // A folder move logs the copy, then the removal of the source.
    EXPECT_THAT(Messages(watch),
                ElementsAre("I Renaming directory across disks is not possible. Copying from " +
                                At("dir") + " to " + At("other_disk/dir"),
                            "I Removing source location: " + At("dir")));
  }
  EXPECT_FALSE(Exists(At("dir")));
  EXPECT_EQ(dir_tree, Tree(At("other_disk/dir")));

  // And back.
  EXPECT_TRUE(utils::MoveDirCrossDisk(At("other_disk/dir"), At("back"), false, &ec));
  EXPECT_EQ(dir_tree, Tree(At("back")));
  // Only the file moved there first is left on the other disk; the folder went with the move back.
  EXPECT_EQ((std::map<std::string, std::string>{{"file", "content"}}), Tree(At("other_disk")));
}

TEST_F(FileSystemUtilsTest, FailedMoveAcrossDisksLeavesNoPartialCopy) {
  MOUNT_OR_SKIP("small_disk", 1 << 20);
  // Either file fits on the small disk, not both.
  MakeDir("dir");
  // 600 << 10 is 614400 bytes; the two files make 1228800, more than the 1048576-byte tmpfs, while
  // one alone fits.
  Write("dir/first", std::string(600 << 10, 'a'));
  Write("dir/second", std::string(600 << 10, 'b'));
  const auto dir_tree = Tree(At("dir"));
  error_code ec;
  {
    LogWatch watch;
    EXPECT_FALSE(utils::MoveDirCrossDisk(At("dir"), At("small_disk/dir"), false, &ec));
    EXPECT_EQ(errc::no_space_on_device, ec) << ec.message();
    // Contains, not ElementsAre: other lines may come with the failed copy, and only this one is
    // required.
    EXPECT_THAT(Messages(watch), Contains("W Failed copy \"" + At("dir") + "\" to \"" +
                                          At("small_disk/dir") + "\"."));
  }
  // The part copied before the disk was full was removed, and the source tree is whole.
  EXPECT_FALSE(Exists(At("small_disk/dir")));
  EXPECT_EQ(dir_tree, Tree(At("dir")));

  // A folder that was there before is not the move's to take away.
  ASSERT_EQ(0, ::mkdir(At("small_disk/there").c_str(), 0755));
  testing_env::WriteFile(At("small_disk/there/own"), "own");
  // The destination folder already exists; the move fails, and the check is on what it left.
  EXPECT_FALSE(utils::MoveDirCrossDisk(At("dir"), At("small_disk/there"), false, &ec));
  EXPECT_EQ("own", testing_env::ReadFile(At("small_disk/there/own")));
  EXPECT_EQ(dir_tree, Tree(At("dir")));
  // Empties the small disk again before the single-file case below.
  ASSERT_TRUE(utils::RemoveRecursively(At("small_disk/there")));

  // One file too large: the source stays.
  Write("large", std::string(2 << 20, 'c'));
  // 2 << 20 is 2097152 bytes, twice the tmpfs, so the copy cannot complete.
  EXPECT_FALSE(utils::MoveCrossDisk(At("large"), At("small_disk/large"), &ec));
  EXPECT_EQ(errc::no_space_on_device, ec) << ec.message();
  // The source is kept at its full size after the failed move.
  EXPECT_EQ(size_t{2} << 20, testing_env::ReadFile(At("large")).size());
}

TEST_F(FileSystemUtilsTest, CalculateFolderSize) {
  MakeDir("tree");
  MakeDir("tree/sub");
  MakeDir("tree/sub/empty");
  Write("tree/one", "1");
  Write("tree/sub/ten", "0123456789");
  Write("tree/sub/empty_file", "");
  Write("tree/sub/hundred", std::string(100, 'x'));
  Write("outside", std::string(1000, 'x'));
  Link(At("outside"), "tree/link");  // Not followed.
  const std::atomic<bool> no_stop{false};
  const std::atomic<bool> stop{true};
  // Preset to show that each call writes |size|, on success and on a stop alike.
  uint64_t size = 99;
  error_code ec;
  {
    LogWatch watch;
    EXPECT_TRUE(utils::CalculateFolderSize(At("tree"), &size, &ec, false, no_stop));
    // 1 + 10 + 0 + 100 = 111: only regular files add to the sum, folders add nothing, and the link
    // to the 1000-byte file is not followed.
    EXPECT_EQ(111u, size);
    EXPECT_FALSE(ec);
    EXPECT_THAT(Messages(watch), IsEmpty());
  }
  {
    LogWatch watch;
    // The stop flag is already set: the call returns false with |size| at 0 and one S line, even
    // with continue_on_error.
    EXPECT_FALSE(utils::CalculateFolderSize(At("tree"), &size, &ec, true, stop));
    EXPECT_EQ(0u, size);
    EXPECT_THAT(Messages(watch),
                ElementsAre("S Directory size calculation stopped for \"" + At("tree") + "\""));
  }
  // A missing path and a regular file both fail to list, with |ec| set and the same warning.
  for (const char* path : {"missing", "outside"}) {
    SCOPED_TRACE(path);
    LogWatch watch;
    EXPECT_FALSE(utils::CalculateFolderSize(At(path), &size, &ec, true, no_stop));
    EXPECT_TRUE(ec);
    EXPECT_THAT(Messages(watch), ElementsAre("W Failed to list directory \"" + At(path) + "\""));
  }
}

// An entry whose full path is longer than the system takes: the walk
// cannot read its status, and a walk that fails ends the calculation, with
// or without |continue_on_error| (which skips files whose size alone cannot
// be read).
TEST_F(FileSystemUtilsTest, CalculateFolderSizeStopsAtAnEntryItCannotReach) {
  MakeDir("tree");
  Write("tree/reachable", "12345");
  // Each level adds "/" and up to 250 'd's until the path is at least 3900 characters, short
  // enough for mkdir to take it whole.
  std::string deep = At("tree");
  while (deep.size() < 3900) {
    deep += "/" + std::string(std::min<size_t>(250, 3900 - deep.size()), 'd');
    ASSERT_EQ(0, ::mkdir(deep.c_str(), 0755)) << std::strerror(errno);
  }
  const std::string name(250, 'f');
  {
    // openat relative to a descriptor of the deepest folder makes the file without ever passing
    // its full path, which open would refuse as too long.
    const int dir_fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, dir_fd);
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_LE(0, fd);
    ::close(fd);
    ::close(dir_fd);
  }
  // About 3900 + 1 + 250 = 4151 bytes, at least PATH_MAX, so any call given the file's full path
  // fails with filename_too_long.
  ASSERT_GE(deep.size() + 1 + name.size(), size_t{PATH_MAX});

  const std::atomic<bool> no_stop{false};
  for (const bool continue_on_error : {false, true}) {
    SCOPED_TRACE(continue_on_error);
    LogWatch watch;
    uint64_t size = 99;
    error_code ec;
    // |size| is preset to 99 and left unchecked: only the result, the error and the log are held
    // to.
    EXPECT_FALSE(utils::CalculateFolderSize(At("tree"), &size, &ec, continue_on_error, no_stop));
    EXPECT_EQ(errc::filename_too_long, ec) << ec.message();
    EXPECT_THAT(Messages(watch), ElementsAre("W Failed to list directory \"" + At("tree") + "\""));
  }
  std::string output;
  // Cleanup goes through rm -rf rather than path-based calls given the full path of the deepest
  // file.
  ASSERT_EQ(0, testing_env::RunCommand("rm -rf '" + At("tree") + "'", &output));
}

// Records the metrics sent while it is installed.
class RecordingTally : public TallyLoggerImplInterface {
 public:
  bool Open(const std::shared_ptr<URLProcessorFactory>&, const std::string&) override {
    return true;
  }
  void Close() override {}
  void SendToFerro(const std::vector<std::pair<std::string, std::string>>&) override {}
  void SendSSLFailed() override {}
  void SendMetric(const std::string& name, int, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    metrics_.push_back(name);
  }
  void SendMetricWithUtm(const std::string& name, int count, const std::string& add) override {
    // Forwards so that both kinds of send are recorded alike.
    SendMetric(name, count, add);
  }
  void SetEmail(const std::string&) override {}
  void SetInstallationId(const std::string&) override {}
  void SetUtm(const std::string&) override {}
  void SetGCLID(const std::string&) override {}

  std::vector<std::string> metrics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return metrics_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> metrics_;
};

TEST_F(FileSystemUtilsTest, FileSizeOfAPath) {
  Write("file", std::string(12345, 'x'));
  Write("empty", "");
  MakeDir("dir");
  auto tally = std::make_shared<RecordingTally>();
  // Installs the recorder, so any metric the helpers send during this test lands in |tally|.
  ASSERT_TRUE(TallyLogger::instance().Open(nullptr, tally, ""));
  {
    LogWatch watch;
    EXPECT_EQ(std::optional<uint64_t>(12345), utils::FileSize(At("file")));
    EXPECT_EQ(std::optional<uint64_t>(0), utils::FileSize(At("empty")));
    EXPECT_THAT(Messages(watch), IsEmpty());
    // Reading a size that can be read sends no metric.
    EXPECT_THAT(tally->metrics(), IsEmpty());
  }
  for (const char* path : {"missing", "dir"}) {
    SCOPED_TRACE(path);
    LogWatch watch;
    EXPECT_EQ(std::nullopt, utils::FileSize(At(path)));
    // A folder fails like a missing file, with the same warning.
    EXPECT_THAT(Messages(watch), ElementsAre("W Failed open file."));
  }
  // One can_not_open_file metric for each of the two failures.
  EXPECT_THAT(tally->metrics(), ElementsAre("can_not_open_file", "can_not_open_file"));
  // Opening again with no backend takes the recorder out, so later tests do not send into it.
  TallyLogger::instance().Open(nullptr, nullptr, "");
}

TEST_F(FileSystemUtilsTest, FileSizeOfAStreamKeepsItsPosition) {
  Write("file", std::string(12345, 'x'));
  std::FILE* file = std::fopen(At("file").c_str(), "rb");
  ASSERT_NE(nullptr, file);
  char head[3];
  // Reading three bytes moves the stream's position to 3.
  ASSERT_EQ(3u, std::fread(head, 1, 3, file));
  bool ok = false;
  // The whole file's size is returned, not what is left after the position.
  EXPECT_EQ(12345u, utils::FileSize(file, &ok));
  EXPECT_TRUE(ok);
  // The position is put back where the caller left it.
  EXPECT_EQ(3, std::ftell(file));
  std::fclose(file);

  // A pipe has no end to seek to.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  std::FILE* pipe = ::fdopen(fds[0], "rb");
  ASSERT_NE(nullptr, pipe);
  // Preset true, so the false below must come from FileSize.
  ok = true;
  // A pipe cannot be sized: the result is 0 and |ok| is set false.
  EXPECT_EQ(0u, utils::FileSize(pipe, &ok));
  EXPECT_FALSE(ok);
  std::fclose(pipe);
  ::close(fds[1]);
}

TEST_F(FileSystemUtilsTest, GetFileVersion) {
  {
    LogWatch watch;
    // /proc/self/exe is the running test program, which carries a version.
    const QString own = utils::GetFileVersion(QStringLiteral("/proc/self/exe"));
    EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+$").match(own).hasMatch())
        << own.toStdString();
    // The application's own version, as four numbers.
    const QStringList app = QString::fromLatin1(AppInfo::Version()).split('.');
    ASSERT_GE(app.size(), 2);
    // Only the first two parts are compared with AppInfo::Version; the rest of the four numbers
    // may differ.
    EXPECT_TRUE(own.startsWith(app[0] + "." + app[1] + ".")) << own.toStdString();
    // The same file by its real name.
    EXPECT_EQ(own, utils::GetFileVersion(
                       QString::fromStdString(stdfs::read_symlink("/proc/self/exe").string())));
    EXPECT_THAT(Messages(watch), IsEmpty());
  }

  Write("other", "not a program");
  struct Case {
    std::string path;
    std::string line;  // The start of the one line logged.
  } const kCases[] = {
      {At("other"), "E Failed to get file version info size, path: " + At("other") + ", error: "},
      {At("missing"),
       "E GetFileVersionInfoSize failed because the file not found: " + At("missing")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    LogWatch watch;
    EXPECT_EQ(QString(), utils::GetFileVersion(QString::fromStdString(c.path)));
    EXPECT_THAT(Messages(watch), ElementsAre(StartsWith(c.line)));
    // Each failure logs exactly one line, counted as fatal by the watch.
    EXPECT_EQ(1u, watch.fatals());
  }
}

}  // namespace
