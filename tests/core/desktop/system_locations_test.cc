/*
 * Checks the Linux side of SystemLocations and the free desktop helpers against real files in
 * per-test folders. It covers autostart .desktop entries, .directory folder icons, the gtk-3.0
 * bookmarks file, os-release tags, the kernel release, the login name, the hashed machine id and
 * the browser profile lookup. DesktopTest supplies home_, config_ and the disk_ settings
 * (executable path, its error, path redirects) that the tests set so SystemLocations sees the
 * chosen executable, errors and files. Failures are checked through LogWatch: Messages keeps only
 * the lines from kSource, each led by a level letter, so the expected lists pin both wording and
 * order.
 */
#include "core/desktop/system_locations.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings/app_info.h"
#include "tests/core/desktop/desktop_test_env.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

namespace {

using desktop_testing::DesktopTest;
using desktop_testing::ScopedEnv;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_env::Messages;
using testing_env::ReadFile;
using desktop_testing::WriteFile;

// Messages filters the watched log by this source file name, so lines logged from other files do
// not disturb the expected lists.
constexpr char kSource[] = "system_locations.cc";

// Converts the UTF-16 WString results to UTF-8 through QString so they can be compared with
// std::string paths.
std::string U8(const WString& text) { return QString::fromStdU16String(text).toStdString(); }

// Lists the entry names of dir without recursing. directory_iterator gives no set order, so the
// tests match only zero or one name with ElementsAre. A missing dir throws
// std::filesystem::filesystem_error.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// --- Autostart ---------------------------------------------------------------

class AutostartTest : public DesktopTest {
 protected:
  // Every autostart test reads and writes this one path, a fixed file name in autostart/ under
  // config_.
  std::string EntryPath() const { return config_ + "/autostart/korvo.desktop"; }
};

// Round trip: switching on writes one entry that must pass desktop-file-validate and match byte
// for byte; switching off removes it again.
TEST_F(AutostartTest, WritesAValidEntryAndDeletesIt) {
  // Every character the Exec key reserves, and a field code's '%'.
  disk_.executable = "/opt/My Apps/50%$x`\"'\\/korvo_test";
  ASSERT_TRUE(SystemLocations::SetAutoStart(true));
  EXPECT_TRUE(SystemLocations::IsAutoStart());
  EXPECT_THAT(FilesIn(config_ + "/autostart"), ElementsAre("korvo.desktop"));

  std::string output;
  // The validator must exit 0 and print nothing, so a warning alone fails the EXPECT_EQ on output
  // below; the tool must be installed where the test runs.
  EXPECT_EQ(0, testing_env::RunCommand(
                   "desktop-file-validate '" + EntryPath() + "' 2>&1", &output))
      << output;
  EXPECT_EQ("", output);
  // Exec quoting, traced. The file name becomes korvo-desktop in the same folder. The argument is
  // double-quoted because of the space and reserved characters, and '%' is doubled to %%. Each of
  // $, `, " and backslash first gets a backslash, and then every backslash is doubled again as the
  // entry's string escaping. So $ is written as two backslashes then $, one backslash becomes
  // four, and the single quote is left as is.
  EXPECT_EQ(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Korvo\n"
      "Exec=\"/opt/My Apps/50%%\\\\$x\\\\`\\\\\"'\\\\\\\\/korvo-desktop\" -noballoon\n"
      "Icon=korvo\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      ReadFile(EntryPath()));

  // Switching off deletes the file rather than writing Hidden=true, which is why the folder ends
  // up empty.
  ASSERT_TRUE(SystemLocations::SetAutoStart(false));
  EXPECT_FALSE(SystemLocations::IsAutoStart());
  EXPECT_THAT(FilesIn(config_ + "/autostart"), ElementsAre());
  // Already off is the wanted state.
  EXPECT_TRUE(SystemLocations::SetAutoStart(false));
}

TEST_F(AutostartTest, ExecOfAPlainPathIsUnquoted) {
  // No space or reserved character, so the Exec value is written bare, still with korvo-desktop in
  // place of korvo_test.
  disk_.executable = "/usr/lib/korvo/korvo_test";
  ASSERT_TRUE(SystemLocations::SetAutoStart(true));
  EXPECT_THAT(ReadFile(EntryPath()),
              HasSubstr("\nExec=/usr/lib/korvo/korvo-desktop -noballoon\n"));
}

TEST_F(AutostartTest, DefaultsToDotConfigAndReplacesASwitchedOffEntry) {
  // With XDG_CONFIG_HOME unset, the entry path falls back to .config under the home. An existing
  // Hidden=true entry reads as off, and SetAutoStart(true) rewrites the whole file, so the Hidden
  // key is gone.
  ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
  const std::string entry = home_ + "/.config/autostart/korvo.desktop";
  WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Korvo\nExec=x\nHidden=true\n");
  EXPECT_FALSE(SystemLocations::IsAutoStart());
  ASSERT_TRUE(SystemLocations::SetAutoStart(true));
  EXPECT_TRUE(SystemLocations::IsAutoStart());
  EXPECT_THAT(ReadFile(entry), testing::Not(HasSubstr("Hidden")));
}

TEST_F(AutostartTest, EntriesSwitchedOffDoNotCount) {
  // IsAutoStart accepts an entry unless its [Desktop Entry] group sets Hidden=true or
  // X-GNOME-Autostart-enabled=false; spaces around '=' are tolerated.
  struct Case {
    const char* entry;
    bool autostarts;
  } const kCases[] = {
      {"[Desktop Entry]\nExec=k\n", true},
      {"[Desktop Entry]\nExec=k\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=k\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=k\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=k\nX-GNOME-Autostart-enabled=false\n", false},
      // Only the main group speaks for the entry.
      {"[Desktop Entry]\nExec=k\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    // Each case overwrites the same entry, so no case depends on the one before.
    WriteFile(EntryPath(), c.entry);
    EXPECT_EQ(c.autostarts, SystemLocations::IsAutoStart());
  }
}

TEST_F(AutostartTest, FailuresAreLoggedOnce) {
  // Five failing calls below produce six lines in this order, because an unknown executable path
  // logs twice: once for the module path and once for the runner path.
  testing_env::LogWatch watch;
  // No configuration folder at all.
  {
    ScopedEnv no_home("HOME", nullptr);
    ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
    // HomeDir returns empty while HOME and XDG_CONFIG_HOME are unset, so no configuration folder
    // can be derived at all.
    struct NoHome : desktop_testing::TestDesktopOs {
      std::string HomeDir() override { return ""; }
    } homeless;
    // SetDefaultForTesting swaps the global instance. It is set back to os_ before homeless leaves
    // scope, or the stored pointer would dangle.
    DesktopOs::SetDefaultForTesting(&homeless);
    EXPECT_FALSE(SystemLocations::IsAutoStart());
    EXPECT_FALSE(SystemLocations::SetAutoStart(true));
    DesktopOs::SetDefaultForTesting(&os_);
  }
  // The executable's path is unknown.
  disk_.executable_error = EACCES;
  // Error code 13 in the log is the EACCES set just above, passed through from the module path
  // lookup.
  EXPECT_FALSE(SystemLocations::SetAutoStart(true));
  disk_.executable_error = 0;
  // The autostart folder is a file; the entry a folder that cannot be
  // unlinked (root passes permission checks, so no read-only folder here).
  WriteFile(config_ + "/autostart", "");
  // A regular file named autostart makes saving the entry fail with ENOTDIR, logged as error code
  // 20.
  EXPECT_FALSE(SystemLocations::SetAutoStart(true));
  std::filesystem::remove(config_ + "/autostart");
  // A directory at the entry path cannot be unlinked, so switching off fails with the "Is a
  // directory" text.
  std::filesystem::create_directories(EntryPath());
  EXPECT_FALSE(SystemLocations::SetAutoStart(false));

  EXPECT_THAT(Messages(watch, kSource),
              ElementsAre("W Failed to get startup lnk path.",
                          "W Failed to get folder by CSIDL_STARTUP.",
                          "W Failed receive module path, code: 13",
                          "W Failed to get runner path.",
                          "W Failed to save link. Error code: 20. Path: \"" + EntryPath() + "\"",
                          "W Failed to delete startup lnk file from: \"" + EntryPath() +
                              "\", error: Is a directory"));
  // fails() equals the number of lines above, so no failure is logged twice.
  EXPECT_EQ(6u, watch.fails());
}

TEST_F(AutostartTest, RunnerPathIsBesideTheRunningExecutable) {
  // readlink adds no terminator; the zeroed buffer and the size - 1 limit leave one in place.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const std::string dir = std::filesystem::path(self).parent_path().string();
  // The runner is korvo-desktop in the folder of the running binary.
  EXPECT_EQ(dir + "/korvo-desktop", U8(SystemLocations::GetRunnerPath()));

  testing_env::LogWatch watch;
  // A bare name has no parent folder to go up to, so the result is an empty path with one warning.
  disk_.executable = "korvo";
  EXPECT_EQ(u"", SystemLocations::GetRunnerPath());
  EXPECT_THAT(Messages(watch, kSource), ElementsAre("W Failed path_cd_up."));
}

// --- Folder icons (no desktop bus: the .directory file alone) ----------------

TEST_F(DesktopTest, FolderIconIsADirectoryFile) {
  // SetFolderIcon rewrites .directory with only the [Desktop Entry] group and the new Icon: the
  // old Icon and the other group are dropped, and no other file is created.
  const std::string folder = testing_env::MakeTempDir("drive");
  const std::string file = folder + "/.directory";
  WriteFile(file, "[Desktop Entry]\nIcon=old\n[Dolphin]\nViewMode=1\n");
  ASSERT_TRUE(SystemLocations::SetFolderIcon(folder, "/usr/share/korvo/drive.png", 3, true));
  EXPECT_EQ("[Desktop Entry]\nIcon=/usr/share/korvo/drive.png\n", ReadFile(file));
  EXPECT_THAT(FilesIn(folder), ElementsAre(".directory"));

  testing_env::LogWatch watch;
  // Removing deletes .directory. A second removal still returns true and logs only an info line.
  EXPECT_TRUE(SystemLocations::RemoveFolderIcon(folder));
  EXPECT_THAT(FilesIn(folder), ElementsAre());
  EXPECT_TRUE(SystemLocations::RemoveFolderIcon(folder));
  EXPECT_THAT(Messages(watch, kSource), ElementsAre("I Icon was not set \"" + folder + "\""));

  // SetSyncFolderIcon reports false here, while UnsetFolderIcon succeeds on a folder that has no
  // .directory.
  EXPECT_FALSE(SystemLocations::SetSyncFolderIcon(folder));
  EXPECT_TRUE(SystemLocations::UnsetFolderIcon(folder, "x", 0));
  EXPECT_THAT(FilesIn(folder), ElementsAre());
}

TEST_F(DesktopTest, FolderIconFailures) {
  testing_env::LogWatch watch;
  const std::string missing = home_ + "/no-such-folder";
  // A missing folder fails when creating .directory with ENOENT. A directory named .directory
  // cannot be deleted, so removal fails with its own warning.
  EXPECT_FALSE(SystemLocations::SetFolderIcon(missing, "korvo", 0, false));
  const std::string folder = testing_env::MakeTempDir("drive");
  std::filesystem::create_directories(folder + "/.directory/x");
  EXPECT_FALSE(SystemLocations::RemoveFolderIcon(folder));
  EXPECT_THAT(
      Messages(watch, kSource),
      ElementsAre("W Failed to create desktop ini file at \"" + missing +
                      "/.directory\", error: No such file or directory",
                  "W Failed to delete desktop.ini at \"" + folder +
                      "/.directory\", error: Is a directory"));
}

// --- Bookmarks -------------------------------------------------------------

class BookmarksTest : public DesktopTest {
 protected:
  std::string Path() const { return config_ + "/gtk-3.0/bookmarks"; }
};

TEST_F(BookmarksTest, RemovesTheLineOfTheLabel) {
  // The bookmark lines are a URL, optionally followed by a space and a label; the last label
  // starts with the same words as the first.
  const std::string kLines[] = {
      "file:///home/u/Korvo%20Drive Korvo Drive",
      "file:///home/u/Music",
      "file:///home/u/Documents Korvo",
      "sftp://host/srv Korvo Drive 2",
  };
  WriteFile(Path(), kLines[0] + "\n" + kLines[1] + "\n" + kLines[2] + "\n" + kLines[3] + "\n");
  std::string error = "untouched";
  // A label is matched whole; a bookmark without one goes by its folder.
  ASSERT_TRUE(SystemLocations::RemoveFolderLink("Korvo", &error));
  // Only the line labelled exactly Korvo went; the Korvo Drive line stays although its label
  // starts with Korvo.
  EXPECT_EQ(kLines[0] + "\n" + kLines[1] + "\n" + kLines[3] + "\n", ReadFile(Path()));
  // Music has no label, so it is matched by its folder name; a null error pointer is accepted.
  ASSERT_TRUE(SystemLocations::RemoveFolderLink("Music", nullptr));
  // Korvo Drive removes its own line but not the one labelled Korvo Drive 2. On success, error is
  // left as it was.
  ASSERT_TRUE(SystemLocations::RemoveFolderLink("Korvo Drive", &error));
  EXPECT_EQ(kLines[3] + "\n", ReadFile(Path()));
  EXPECT_EQ("untouched", error);

  testing_env::LogWatch watch;
  // A label no longer present fails and fills error with the ENOENT text, although the file itself
  // exists.
  EXPECT_FALSE(SystemLocations::RemoveFolderLink("Korvo Drive", &error));
  EXPECT_EQ("No such file or directory", error);
  // Together these two calls log exactly one GetIconLocation warning.
  SystemLocations::FixInvalidPathToExeInLnk("Korvo Drive 2");
  SystemLocations::FixInvalidPathToExeInLnk("Korvo Drive");
  std::filesystem::remove(Path());
  // Once the file is gone, removal fails with the same ENOENT message and path.
  EXPECT_FALSE(SystemLocations::RemoveFolderLink("Korvo Drive 2", nullptr));
  EXPECT_THAT(Messages(watch, kSource),
              ElementsAre("W Failed remove folder link, path: \"" + Path() +
                              "\" (\"Korvo Drive\"), error: No such file or directory",
                          "W GetIconLocation failed.",
                          "W Failed remove folder link, path: \"" + Path() +
                              "\" (\"Korvo Drive 2\"), error: No such file or directory"));
}

// --- What identifies the system, the user and the computer -----------------

TEST_F(DesktopTest, OsVersionTag) {
  const std::string os_release = home_ + "/os-release";
  // Each case writes the two os-release files under the home and redirects the system paths to
  // them; an empty redirect makes that path read as missing. Traced for opensuse-leap: the comment
  // line is skipped, the single quotes are stripped and '-' becomes '_', giving
  // os_version_linux_opensuse_leap_15.5. Without VERSION_ID the tag ends at the ID, and without an
  // ID it is os_version_linux_unknown.
  struct Case {
    const char* etc;  // nullptr: missing
    const char* usr_lib;
    const char* tag;
    const char* name;
  } const kCases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", nullptr,
       "os_version_linux_debian_12", "Debian GNU/Linux 12 (bookworm)"},
      {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", nullptr, "os_version_linux_ubuntu_22.04", ""},
      {"# comment\nID='opensuse-leap'\nVERSION_ID=15.5\n", nullptr,
       "os_version_linux_opensuse_leap_15.5", ""},
      {"ID=arch\nPRETTY_NAME=\"Arch Linux\"\n", nullptr, "os_version_linux_arch", "Arch Linux"},
      {nullptr, "ID=fedora\nVERSION_ID=40\n", "os_version_linux_fedora_40", ""},
      {"NAME=Linux\n", nullptr, "os_version_linux_unknown", ""},
      {nullptr, nullptr, "os_version_linux_unknown", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag);
    int n = 0;
    for (auto [system, text] : {std::pair{"/etc/os-release", c.etc},
                                std::pair{"/usr/lib/os-release", c.usr_lib}}) {
      // n numbers the copies so /etc and /usr/lib get separate files.
      const std::string copy = os_release + std::to_string(n++);
      if (text != nullptr) WriteFile(copy, text);
      disk_.redirects[system] = text != nullptr ? copy : "";
    }
    // name starts as "stale" to show GetOSVersion always overwrites it, with PRETTY_NAME or empty;
    // a null pointer is also accepted and gives the same tag.
    std::string name = "stale";
    EXPECT_EQ(c.tag, SystemLocations::GetOSVersion(&name));
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.tag, SystemLocations::GetOSVersion(nullptr));
  }
}

TEST_F(DesktopTest, KernelVersion) {
  struct utsname names = {};
  ASSERT_EQ(0, uname(&names));
  int major = 0;
  int minor = 0;
  // The expected pair is the first two numbers of the running kernel's release.
  ASSERT_EQ(2, std::sscanf(names.release, "%d.%d", &major, &minor));
  EXPECT_EQ(std::make_pair(major, minor), SystemLocations::GetRealWindowsVersion());

  testing_env::LogWatch watch;
  // A release with no dot-separated minor number gives (0, 0) and one warning.
  os_.kernel_release = "6-rc";
  EXPECT_EQ(std::make_pair(0, 0), SystemLocations::GetRealWindowsVersion());
  EXPECT_THAT(Messages(watch, kSource),
              ElementsAre("W Failed to get windows version, status=22."));
}

TEST_F(DesktopTest, UserNameIsTheLoginName) {
  // GetUserNameW must equal the passwd login name of the effective user.
  const struct passwd* entry = getpwuid(geteuid());
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(entry->pw_name, SystemLocations::GetUserNameW());
}

TEST_F(DesktopTest, ComputerIdHidesTheMachineId) {
  const std::string machine_id = home_ + "/machine-id";
  const std::string kIdA = "4c4c4544004a3510804cb4c04f4b4e32";
  WriteFile(machine_id, kIdA + "\n");
  disk_.redirects["/etc/machine-id"] = machine_id;
  testing_env::LogWatch watch;
  // The result is 64 lowercase hex characters, the same on every call. The id's first eight
  // characters must not appear in it, and nothing logged may contain the id.
  const std::string a = SystemLocations::GetComputerGUID();
  EXPECT_THAT(a, testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(a, SystemLocations::GetComputerGUID());
  EXPECT_EQ(std::string::npos, a.find(kIdA.substr(0, 8)));
  // Another machine, another identifier; the D-Bus copy serves as well.
  WriteFile(machine_id, "5d5d4544004a3510804cb4c04f4b4e32");
  const std::string b = SystemLocations::GetComputerGUID();
  EXPECT_NE(a, b);
  // With /etc/machine-id read as missing, the copy under /var/lib/dbus is used, and the same
  // content gives the same result.
  disk_.redirects["/etc/machine-id"] = "";
  disk_.redirects["/var/lib/dbus/machine-id"] = machine_id;
  EXPECT_EQ(b, SystemLocations::GetComputerGUID());
  EXPECT_EQ(std::string::npos, watch.Text().find(kIdA));
  EXPECT_EQ(0u, watch.fails());
}

TEST_F(DesktopTest, ComputerIdWithoutMachineIdIsKeptInTheSettings) {
  const std::string empty = home_ + "/machine-id";
  WriteFile(empty, "\n");
  disk_.redirects["/etc/machine-id"] = empty;
  disk_.redirects["/var/lib/dbus/machine-id"] = "";
  // With a blank machine id and no dbus copy, an id is generated, stored under computerId in the
  // user's QSettings and returned again on the next call.
  const std::string made = SystemLocations::GetComputerGUID();
  EXPECT_THAT(made, testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(made, SystemLocations::GetComputerGUID());
  QSettings settings(QSettings::UserScope, AppInfo::OrganizationName(), AppInfo::AppName());
  EXPECT_EQ(QString::fromStdString(made), settings.value("computerId").toString());
}

// --- Firefox -----------------------------------------------------------------

TEST_F(DesktopTest, FirefoxPrefsOfTheDefaultProfile) {
  // Profile choice, as the cases order it: the Install section's Default, else the profile with
  // Default=1, else the first profile. profiles.ini may sit in the usual, snap or flatpak folder.
  // The result is empty when the chosen profile's folder is missing or there is no profile.
  struct Case {
    const char* what;
    const char* folder;  // below the home
    const char* ini;
    const char* expected;  // below the home; "" for none
  } const kCases[] = {
      {"installation's default", ".mozilla/firefox",
       "[Profile1]\nName=default\nIsRelative=1\nPath=a.default\nDefault=1\n\n"
       "[Profile0]\nName=default-release\nIsRelative=1\nPath=b.default-release\n\n"
       "[Install4F96D1932A9F858E]\nDefault=b.default-release\nLocked=1\n",
       ".mozilla/firefox/b.default-release/prefs.js"},
      {"profile marked default", ".mozilla/firefox",
       "[General]\nStartWithLastProfile=1\n[Profile0]\nPath=first\n"
       "[Profile1]\nPath=a.default\nDefault=1\n",
       ".mozilla/firefox/a.default/prefs.js"},
      {"first profile", ".mozilla/firefox", "[Profile0]\nPath=first\n[Profile1]\nPath=second\n",
       ".mozilla/firefox/first/prefs.js"},
      {"snap", "snap/firefox/common/.mozilla/firefox", "[Profile0]\nPath=s.default\nDefault=1\n",
       "snap/firefox/common/.mozilla/firefox/s.default/prefs.js"},
      {"flatpak", ".var/app/org.mozilla.firefox/.mozilla/firefox",
       "[Profile0]\nPath=f.default\nDefault=1\n",
       ".var/app/org.mozilla.firefox/.mozilla/firefox/f.default/prefs.js"},
      {"profile folder missing", ".mozilla/firefox", "[Profile0]\nPath=gone\nDefault=1\n", ""},
      {"no profile", ".mozilla/firefox", "[General]\nVersion=2\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own HOME, so a profiles.ini from an earlier case cannot be found.
    const std::string home = testing_env::MakeTempDir("firefox");
    ScopedEnv env("HOME", home.c_str());
    WriteFile(home + "/" + c.folder + "/profiles.ini", c.ini);
    const std::string expected = *c.expected != '\0' ? home + "/" + c.expected : "";
    // Only the profile folder is made; prefs.js itself need not exist.
    if (!expected.empty()) {
      std::filesystem::create_directories(std::filesystem::path(expected).parent_path());
    }
    EXPECT_EQ(expected, U8(SystemLocations::FFConfigFile()));
  }
  // An absolute profile path.
  const std::string home = testing_env::MakeTempDir("firefox");
  ScopedEnv env("HOME", home.c_str());
  // IsRelative=0 takes Path as given instead of joining it to the folder of profiles.ini.
  WriteFile(home + "/.mozilla/firefox/profiles.ini",
            "[Profile0]\nIsRelative=0\nPath=" + home + "/elsewhere\nDefault=1\n");
  std::filesystem::create_directories(home + "/elsewhere");
  EXPECT_EQ(home + "/elsewhere/prefs.js", U8(SystemLocations::FFConfigFile()));
}

// --- Free functions ----------------------------------------------------------

TEST(DesktopFunctionsTest, NativeErrors) {
  errno = ENOENT;
  // GetLastNativeErrorCode reads errno. The string functions give the standard text for the
  // current code or for a given one.
  EXPECT_EQ(ENOENT, GetLastNativeErrorCode());
  errno = EACCES;
  EXPECT_EQ("Permission denied", GetLastNativeErrorString());
  EXPECT_EQ("No such file or directory", GetNativeErrorString(ENOENT));
}

TEST(DesktopFunctionsTest, AppDirPathCutsLevels) {
  const QString dir = QCoreApplication::applicationDirPath();
  ASSERT_TRUE(dir.startsWith('/'));
  // GetAppDirPath(n) drops the last n path components: for /a/b/c, 1 gives /a/b and 2 gives /a.
  EXPECT_EQ(dir.toStdU16String(), GetAppDirPath(0));
  const int slash = dir.lastIndexOf('/');
  EXPECT_EQ(dir.left(slash).toStdU16String(), GetAppDirPath(1));
  EXPECT_EQ(dir.left(dir.lastIndexOf('/', slash - 1)).toStdU16String(), GetAppDirPath(2));
}

TEST(DesktopFunctionsTest, FileVersionAndDownloadUrl) {
  testing_env::LogWatch watch;
  const QString self = QCoreApplication::applicationFilePath();
  // Neither the test binary nor a missing file has a version resource, so both give an empty
  // QString, each with its own warning.
  EXPECT_EQ(QString(), GetFileRCVersion(self));
  EXPECT_EQ(QString(), GetFileRCVersion("/no/such/file"));
  EXPECT_THAT(
      Messages(watch, kSource),
      ElementsAre("W Failed to get version info size, path: " + self.toStdString() +
                      ", error: the file has no version resource",
                  "W Failed to get file version info size, path: /no/such/file, error: No such "
                  "file or directory"));
  const QString url = GetNewVersionUrl();
  // Only the scheme and the trailing path are pinned, not the host.
  EXPECT_TRUE(url.startsWith("https://")) << url.toStdString();
  EXPECT_TRUE(url.endsWith("/korvo/korvo/Korvo_setup.exe")) << url.toStdString();
}

}  // namespace
