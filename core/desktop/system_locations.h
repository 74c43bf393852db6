#ifndef KORVO_CORE_DESKTOP_SYSTEM_LOCATIONS_H_
#define KORVO_CORE_DESKTOP_SYSTEM_LOCATIONS_H_

#include <QString>
#include <string>
#include <thread>
#include <utility>

#include "core/export.h"
#include "core/platform/wide_string.h"

// Ties the application to the user's desktop: the autostart entry, folder
// icons, the file manager's bookmarks and windows, and what identifies the
// system, the user and the computer. Every member may be called from any
// thread unless it says otherwise. Every failure is logged once, where it
// is found, and reported as false, an empty string or a neutral value;
// nothing throws.
class KORVO_EXPORT SystemLocations {
 public:
  SystemLocations() = delete;

  // True when the autostart entry
  // $XDG_CONFIG_HOME/autostart/<AppInfo::AppShortName()>.desktop exists and
  // is not switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
  static bool IsAutoStart();
  // Writes the autostart entry (GetRunnerPath() with "-noballoon"), replacing
  // the file whole, or deletes it. True when the wanted state was reached.
  static bool SetAutoStart(bool enable);
  // The folder of the running executable joined with the application's
  // executable name (AppInfo::NameExeAppLinux()).
  static WString GetRunnerPath();

  // Gives |folder| the icon |iconPath| (a file or an icon theme name): a
  // ".directory" file, which KDE's file managers read, and, when
  // |notifyFileManagers| is set and the desktop's GIO metadata service is
  // running, the folder's metadata::custom-icon, which GTK's read. A Linux
  // icon file holds one image, so |iconIndex| is not used.
  static bool SetFolderIcon(const std::string& folder, const std::string& iconPath,
                            int iconIndex, bool notifyFileManagers);
  // Deletes what SetFolderIcon wrote. A folder without an icon is left as it
  // is (true).
  static bool RemoveFolderIcon(const std::string& folder);
  static bool SetSyncFolderIcon(const std::string& folder);
  static bool UnsetFolderIcon(const std::string& folder, const std::string& iconPath,
                              int iconIndex);

  // Removes the file manager's bookmark labelled |name| from
  // $XDG_CONFIG_HOME/gtk-3.0/bookmarks. On failure stores the system's error
  // text in |*error| (when not null).
  static bool RemoveFolderLink(const std::string& name, std::string* error);
  // A bookmark names no program, so there is nothing to mend: only checks
  // that the bookmark |name| exists, logging when it does not.
  static void FixInvalidPathToExeInLnk(const std::string& name);

  // Shows |path| selected in a file manager window: the session bus's
  // org.freedesktop.FileManager1.ShowItems, else xdg-open on the containing
  // folder. Blocks for at most a few seconds.
  static void OpenShellWithFileSelected(const std::string& path);

  // "os_version_linux_" + os-release's ID + "_" + VERSION_ID, for example
  // "os_version_linux_debian_12" ("os_version_linux_unknown" without
  // os-release). Stores os-release's PRETTY_NAME in |*name| when not null.
  static std::string GetOSVersion(std::string* name);
  // The kernel's major and minor version; (0, 0) on failure.
  static std::pair<int, int> GetRealWindowsVersion();
  // The login name of the user the process runs as (UTF-8).
  static std::string GetUserNameW();
  // 64 hex digits that stay the same on this computer: an HMAC-SHA256 of
  // /etc/machine-id (which itself must not leave the machine) under a key of
  // the application; without a machine id, a random identifier made once
  // and kept in the application's settings.
  static std::string GetComputerGUID();
  // The "prefs.js" of Firefox's default profile, found through profiles.ini
  // (~/.mozilla/firefox, then the snap's and the flatpak's); empty when
  // there is none.
  static WString FFConfigFile();
  static void SetBrowserStartPage(const WString& page);
};

// QCoreApplication::applicationDirPath() cut |levelsUp| times at its last
// '/'. Needs the application object.
KORVO_EXPORT WString GetAppDirPath(int levelsUp);
// The "FileVersion" of a file's version resource. Linux executables carry
// none, so this logs and gives "" for every file.
KORVO_EXPORT QString GetFileRCVersion(const QString& path);
// Where the newest installer is downloaded from.
KORVO_EXPORT QString GetNewVersionUrl();

// The C library's last error (errno) and its text.
KORVO_EXPORT int GetLastNativeErrorCode();
KORVO_EXPORT std::string GetLastNativeErrorString();
KORVO_EXPORT std::string GetNativeErrorString(int code);

namespace utils {

// Puts the calling thread into background mode: the idle CPU scheduling
// policy and the idle I/O class. A thread already in it stays as it is
// (true). Failures are logged as Fatal.
KORVO_EXPORT bool BeginThreadBackgroundPriority();
// Schedules the calling thread as it was before BeginThreadBackgroundPriority;
// a thread not in background mode stays as it is (true). An unprivileged
// user whose RLIMIT_NICE is too low may be refused leaving the idle policy.
KORVO_EXPORT bool EndThreadBackgroundPriority();
// Makes |thread| (joinable) a few nice steps less urgent than its process.
KORVO_EXPORT bool SetThreadPriorityLower(std::thread& thread);

}  // namespace utils

#endif  // KORVO_CORE_DESKTOP_SYSTEM_LOCATIONS_H_
