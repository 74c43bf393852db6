// What the desktop helpers say on the session bus (DesktopTest's private
// one), with a helper process that owns the names a test needs and records
// the calls it gets, and recording fakes of xdg-open and gio first in PATH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/desktop/system_locations.h"
#include "tests/core/desktop/desktop_test_env.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

namespace {

using desktop_testing::BusHelper;
using desktop_testing::DesktopTest;
using desktop_testing::ScopedEnv;
using desktop_testing::WaitForLines;
using testing::ElementsAre;
using testing_env::Messages;
using testing_env::ReadFile;
using desktop_testing::WriteFile;

// Only log messages from this source file are compared.
constexpr char kSource[] = "system_locations.cc";
// The bus names a helper owns to stand in for a file manager and for the GIO metadata service.
constexpr char kFileManager[] = "org.freedesktop.FileManager1";
constexpr char kMetadata[] = "org.gtk.vfs.Metadata";

// Recording fakes of xdg-open and gio: each appends its arguments as one
// line to <name>.calls beside it; gio exits with the status in gio.status.
class BusTest : public DesktopTest {
 protected:
  void SetUp() override {
    // Each test gets its own folder of fake tools, put first in PATH; /usr/bin and /bin follow so
    // the scripts can still run cat.
    bin_ = testing_env::MakeTempDir("bin");
    for (const char* tool : {"xdg-open", "gio"}) {
      const std::string script = bin_ + "/" + tool;
      // The script appends "$*", all its arguments joined by blanks, to "$0.calls", then exits
      // with the number in "$0.status" when that file exists, else 0.
      WriteFile(script, std::string("#!/bin/sh\necho \"$*\" >>\"$0.calls\"\n") +
                            "[ -f \"$0.status\" ] && exit \"$(cat \"$0.status\")\"\nexit 0\n");
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    // The fixture's destruction restores the previous PATH.
    path_env_ = std::make_unique<ScopedEnv>("PATH", (bin_ + ":/usr/bin:/bin").c_str());
  }

  std::string Calls(const char* tool) const {
    const std::string file = bin_ + "/" + tool + ".calls";
    // The calls file appears only on a tool's first run, so a tool never run gives "".
    return std::filesystem::exists(file) ? ReadFile(file) : std::string();
  }

  std::string bin_;
  std::unique_ptr<ScopedEnv> path_env_;
};

TEST_F(BusTest, ShowItemsSelectsTheFileInTheFileManager) {
  BusHelper file_manager;
  ASSERT_TRUE(file_manager.Start({}, {kFileManager}));
  const std::string dir = testing_env::MakeTempDir("show");
  WriteFile(dir + "/a file%.txt", "x");
  testing_env::LogWatch watch;
  SystemLocations::OpenShellWithFileSelected(dir + "/a file%.txt");
  // The path goes out as a file URI with the blank and the percent sign escaped (%20, %25); the
  // empty field after the last "|" is the second, string argument, sent empty.
  EXPECT_EQ("org.freedesktop.FileManager1.ShowItems|file://" + dir + "/a%20file%25.txt|\n",
            file_manager.WaitForCalls());
  // The file manager answered, so xdg-open is not used as well.
  EXPECT_EQ("", Calls("xdg-open"));
  EXPECT_THAT(Messages(watch, kSource), ElementsAre());
}

TEST_F(BusTest, WithoutAFileManagerOnTheBusOpensTheFolder) {
  const std::string dir = testing_env::MakeTempDir("show");
  WriteFile(dir + "/file.txt", "x");
  SystemLocations::OpenShellWithFileSelected(dir + "/file.txt");
  // With no file manager name owned on the private bus, the folder, not the file, is handed to
  // xdg-open.
  EXPECT_EQ(dir + "\n", WaitForLines(bin_ + "/xdg-open.calls"));

  testing_env::LogWatch watch;
  // A missing file is only logged; with PATH pointing nowhere xdg-open cannot run, which is logged
  // as the second warning below.
  SystemLocations::OpenShellWithFileSelected(dir + "/missing.txt");
  {
    ScopedEnv no_tools("PATH", "/nonexistent");
    SystemLocations::OpenShellWithFileSelected(dir + "/file.txt");
  }
  EXPECT_THAT(Messages(watch, kSource),
              ElementsAre("W Path doesn't exist \"" + dir + "/missing.txt\"",
                          "W Failed to create PIDL from \"" + dir + "/file.txt\""));
  // Only the first call reached xdg-open, so its record holds one line.
  EXPECT_EQ(dir + "\n", Calls("xdg-open"));
}

TEST_F(BusTest, FolderIconGoesToTheMetadataServiceWhenItRuns) {
  const std::string folder = testing_env::MakeTempDir("drive");
  // Nobody keeps GIO metadata: the .directory file is all, and enough.
  ASSERT_TRUE(SystemLocations::SetFolderIcon(folder, "/usr/share/icons/k.png", 0, true));
  EXPECT_TRUE(SystemLocations::RemoveFolderIcon(folder));
  EXPECT_EQ("", Calls("gio"));

  BusHelper metadata;
  ASSERT_TRUE(metadata.Start({}, {kMetadata}));
  // With the service present, an icon path goes to gio as an escaped file URI under custom-icon
  // and an icon name under custom-icon-name; a last argument of false writes only .directory, so
  // "not-told" never reaches gio.
  ASSERT_TRUE(SystemLocations::SetFolderIcon(folder, "/usr/share/icons/k k.png", 0, true));
  ASSERT_TRUE(SystemLocations::SetFolderIcon(folder, "korvo", 0, true));
  ASSERT_TRUE(SystemLocations::SetFolderIcon(folder, "not-told", 0, false));
  EXPECT_EQ("[Desktop Entry]\nIcon=not-told\n", ReadFile(folder + "/.directory"));
  // Removal deletes both keys, one gio call each.
  ASSERT_TRUE(SystemLocations::RemoveFolderIcon(folder));
  EXPECT_EQ("set --type=string " + folder +
                " metadata::custom-icon file:///usr/share/icons/k%20k.png\n"
                "set --type=string " + folder + " metadata::custom-icon-name korvo\n"
                "set --delete " + folder + " metadata::custom-icon\n"
                "set --delete " + folder + " metadata::custom-icon-name\n",
            Calls("gio"));

  testing_env::LogWatch watch;
  // From here gio exits with 3, so setting and removing both fail and each logs that code.
  WriteFile(bin_ + "/gio.status", "3");
  EXPECT_FALSE(SystemLocations::SetFolderIcon(folder, "korvo", 0, true));
  EXPECT_FALSE(SystemLocations::RemoveFolderIcon(folder));
  const std::string failed = "W Failed set path as system, code: 3, path: \"" + folder + "\"";
  EXPECT_THAT(Messages(watch, kSource), ElementsAre(failed, failed));
}

}  // namespace
