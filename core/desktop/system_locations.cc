/*
 * Connects the application to the user's Linux desktop through plain files and session services.
 * It reads and writes the XDG autostart entry, a folder's .directory file and GTK bookmarks, and
 * sets GIO folder metadata through the gio tool. It asks the file manager over D-Bus to show a
 * file, and it reads os-release, the kernel release, the machine id and Firefox's profiles.ini.
 * The helpers at the top build each path from the desktop's config home and send every file read
 * and write through LocalDisk, with reads capped in size and writes going through
 * WriteFileAtomically. Failures are logged where they are found and turned into false, empty
 * strings or zeros.
 */
#include "core/desktop/system_locations.h"

#include <errno.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QStringList>
#include <QUrl>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "core/desktop/freedesktop_files.h"
#include "core/desktop/session_bus.h"
#include "core/infra/logger.h"
#include "core/platform/desktop_os.h"
#include "core/platform/local_disk.h"
#include "core/platform/platform.h"
#include "core/settings/app_info.h"
#include "core/settings/settings.h"
#include "core/settings/settings_keys.h"
#include "core/text/encoding_utils.h"

using desktop_internal::BusServiceAvailable;
using desktop_internal::DefaultFirefoxProfile;
using desktop_internal::EscapeEntryValue;
using desktop_internal::ExecArgument;
using desktop_internal::FindBookmark;
using desktop_internal::IniGroup;
using desktop_internal::IsHex;
using desktop_internal::kBusCallTimeoutMs;
using desktop_internal::kFileManagerService;
using desktop_internal::Lines;
using desktop_internal::MetadataServiceRunning;
using desktop_internal::ParseOsRelease;
using desktop_internal::RunGio;
using desktop_internal::SessionBus;
using desktop_internal::TagPart;
using desktop_internal::Trim;

namespace {

// The identifier of the computer is an HMAC under this key, so the value it
// gives cannot be matched with the machine id other programs may report.
const char kComputerIdKey[] = "korvo-computer-id-8b2f6c41d0a94e37";
// Where the random identifier of a computer without a machine id is kept.
const char kSettingsComputerId[] = "computerId";

std::string ErrorText(int code) { return Platform::Default()->ErrorText(code); }

DesktopOs* Os() { return DesktopOs::Default(); }
LocalDisk* Disk() { return LocalDisk::Default(); }

// The files read here are a few lines of text; a larger one is no file of
// the desktop's.
constexpr size_t kMaxDesktopFile = 16u << 20;
// What the desktop's programs read (autostart entries, .directory files,
// bookmarks), and the folders made for them: the user's own.
constexpr uint32_t kDesktopFilePermissions = 0644;
constexpr uint32_t kDesktopFolderPermissions = 0700;

// Reads at most kMaxDesktopFile bytes (16 << 20 = 16,777,216). The result is 0 or LocalDisk's
// error code, which callers compare with 0 and ENOENT.
int ReadFile(const std::string& path, std::string* text) {
  return Disk()->ReadSmallFile(path, kMaxDesktopFile, text);
}

// Writes with kDesktopFilePermissions, 0644, so other desktop programs can read the file. The
// whole file is replaced, so callers build the complete text before calling.
int WriteFile(const std::string& path, const std::string& text) {
  return Disk()->WriteFileAtomically(path, text, kDesktopFilePermissions);
}

// Any Stat error, not only a missing path, counts as absent.
bool Exists(const std::string& path) {
  LocalDisk::FileInfo info;
  return Disk()->Stat(path, true, &info) == 0;
}

// An empty config home gives an empty path, and each caller treats that as failure before touching
// the disk. For example, a config home of /home/u/.config and a short name of app give
// /home/u/.config/autostart/app.desktop.
std::string AutostartEntryPath() {
  const std::string config = Os()->ConfigHome();
  if (config.empty()) return std::string();
  return config + "/autostart/" + AppInfo::AppShortName() + ".desktop";
}

std::string BookmarksPath() {
  const std::string config = Os()->ConfigHome();
  if (config.empty()) return std::string();
  return config + "/gtk-3.0/bookmarks";
}

// /etc/os-release is tried first and /usr/lib/os-release second. The map is empty only when both
// reads fail, and GetOSVersion then returns the unknown tag.
std::map<std::string, std::string> OsRelease() {
  std::string text;
  if (ReadFile("/etc/os-release", &text) != 0 && ReadFile("/usr/lib/os-release", &text) != 0) {
    return {};
  }
  return ParseOsRelease(text);
}

}  // namespace

bool SystemLocations::IsAutoStart() {
  const std::string path = AutostartEntryPath();
  if (path.empty()) {
    KLOG(Fail) << "Failed to get startup lnk path.";
    return false;
  }
  std::string text;
  // A missing entry (ENOENT) just means autostart is off, so only other errors are logged.
  if (const int error = ReadFile(path, &text); error != 0) {
    if (error != ENOENT) {
      KLOG(Fail) << "Failed to read the autostart entry \"" << path << "\": "
                 << ErrorText(error);
    }
    return false;
  }
  // Session managers skip an entry a user switched off in their settings.
  const auto keys = IniGroup(text, "Desktop Entry");
  // Values are compared as exact strings, so Hidden=True, or a key that is missing, leaves the
  // entry counted as enabled.
  const auto hidden = keys.find("Hidden");
  const auto enabled = keys.find("X-GNOME-Autostart-enabled");
  return !(hidden != keys.end() && hidden->second == "true") &&
         !(enabled != keys.end() && enabled->second == "false");
}

bool SystemLocations::SetAutoStart(bool enable) {
  const std::string path = AutostartEntryPath();
  if (path.empty()) {
    KLOG(Fail) << "Failed to get folder by CSIDL_STARTUP.";
    return false;
  }
  int error = 0;
  if (!enable) {
    error = Disk()->RemoveFile(path);
    // Removing an entry that is not there still counts as reaching the wanted state.
    if (error == 0 || error == ENOENT) return true;
    KLOG(Fail) << "Failed to delete startup lnk file from: \"" << path << "\", error: "
               << ErrorText(error);
    return false;
  }
  const WString runner = GetRunnerPath();
  if (runner.empty()) {
    KLOG(Fail) << "Failed to get runner path.";
    return false;
  }
  // Name and Icon pass through EscapeEntryValue, and the runner path and the no-balloon switch
  // each pass through ExecArgument before going on the Exec line. X-GNOME-Autostart-enabled=true
  // is written so that IsAutoStart reads the new entry as enabled.
  const std::string entry =
      std::string("[Desktop Entry]\n"
                  "Type=Application\n"
                  "Name=") +
      EscapeEntryValue(AppInfo::AppName()) + "\nExec=" +
      ExecArgument(unicode::Utf16ToUtf8(runner)) + " " +
      ExecArgument(utils::kSettingsNoBalloon.toStdString()) +
      "\nIcon=" + EscapeEntryValue(AppInfo::IconNameLinux()) +
      "\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // path always contains '/' because AutostartEntryPath adds /autostart/, so this cut drops only
  // the file name and creates the autostart folder if it is missing. The write runs only after
  // that succeeds, and either error is logged under the same message.
  error = Disk()->MakeDirectories(path.substr(0, path.find_last_of('/')),
                                  kDesktopFolderPermissions);
  if (error == 0) error = WriteFile(path, entry);
  if (error != 0) {
    KLOG(Fail) << "Failed to save link. Error code: " << error << ". Path: \"" << path << "\"";
    return false;
  }
  return true;
}

WString SystemLocations::GetRunnerPath() {
  std::string executable;
  if (const int error = Disk()->ExecutablePath(&executable); error != 0) {
    KLOG(Fail) << "Failed receive module path, code: " << error;
    return WString();
  }
  // slash + 1 keeps the trailing slash: /usr/lib/app/bin/x gives /usr/lib/app/bin/ followed by
  // AppInfo's executable name.
  const size_t slash = executable.find_last_of('/');
  if (slash == std::string::npos) {
    KLOG(Fail) << "Failed path_cd_up.";
    return WString();
  }
  return unicode::Utf8ToUtf16(executable.substr(0, slash + 1) + AppInfo::NameExeAppLinux());
}

bool SystemLocations::SetFolderIcon(const std::string& folder, const std::string& iconPath,
                                    int iconIndex, bool notifyFileManagers) {
  // The file is replaced whole, so an old one needs no deleting first.
  const std::string file = folder + "/.directory";
  if (const int error =
          WriteFile(file, "[Desktop Entry]\nIcon=" + EscapeEntryValue(iconPath) + "\n");
      error != 0) {
    KLOG(Fail) << "Failed to create desktop ini file at \"" << file << "\", error: "
               << ErrorText(error);
    return false;
  }
  // The .directory file stays written whether the metadata step is skipped or fails. A false
  // result below therefore means only the GIO part failed.
  if (!notifyFileManagers || !MetadataServiceRunning()) return true;
  // GTK file managers take a file's URI, or an icon theme's name.
  const QString icon = QString::fromStdString(iconPath);
  const bool is_file = icon.startsWith('/');
  const int status = RunGio(
      {QStringLiteral("set"), QStringLiteral("--type=string"), QString::fromStdString(folder),
       is_file ? QStringLiteral("metadata::custom-icon")
               : QStringLiteral("metadata::custom-icon-name"),
       is_file ? QUrl::fromLocalFile(icon).toString(QUrl::FullyEncoded) : icon});
  // Both RunGio's -1 (gio could not run or hung) and a non-zero gio exit status end here.
  if (status != 0) {
    KLOG(Fail) << "Failed set path as system, code: " << status << ", path: \"" << folder
               << "\"";
    return false;
  }
  return true;
}

bool SystemLocations::RemoveFolderIcon(const std::string& folder) {
  const std::string file = folder + "/.directory";
  bool removed = true;
  int error = 0;
  // A missing .directory is only noted. The GIO metadata is still cleared below, since it can hold
  // an icon without the file.
  if (!Exists(file)) {
    KLOG(Info) << "Icon was not set \"" << folder << "\"";
  } else if ((error = Disk()->RemoveFile(file)) != 0) {
    KLOG(Fail) << "Failed to delete desktop.ini at \"" << file << "\", error: "
               << ErrorText(error);
    removed = false;
  }
  if (MetadataServiceRunning()) {
    // Both attributes are deleted because SetFolderIcon sets one or the other. The loop stops at
    // the first gio failure, so a later attribute may stay in place.
    for (const char* attribute : {"metadata::custom-icon", "metadata::custom-icon-name"}) {
      const int status = RunGio({QStringLiteral("set"), QStringLiteral("--delete"),
                                 QString::fromStdString(folder), QString(attribute)});
      if (status != 0) {
        KLOG(Fail) << "Failed set path as system, code: " << status << ", path: \"" << folder
                   << "\"";
        removed = false;
        break;
      }
    }
  }
  return removed;
}

bool SystemLocations::SetSyncFolderIcon(const std::string&) { return false; }

bool SystemLocations::UnsetFolderIcon(const std::string&, const std::string&, int) {
  return true;
}

bool SystemLocations::RemoveFolderLink(const std::string& name, std::string* error) {
  const std::string path = BookmarksPath();
  if (path.empty()) {
    KLOG(Fail) << "Failed to get folder by guid FOLDERID_Links.";
    if (error != nullptr) *error = ErrorText(ENOENT);
    return false;
  }
  std::string text;
  // code carries the read error, ENOENT for an unknown label, or the write error to the shared log
  // below. Only a successful write returns early.
  int code = ReadFile(path, &text);
  if (code == 0) {
    std::vector<std::string> lines = Lines(text);
    const int found = FindBookmark(lines, name);
    if (found < 0) {
      code = ENOENT;
    } else {
      lines.erase(lines.begin() + found);
      std::string rest;
      // Each remaining line is written back followed by a newline, so the rewritten file always
      // ends with one.
      for (const std::string& line : lines) rest += line + "\n";
      code = WriteFile(path, rest);
      if (code == 0) return true;
    }
  }
  const std::string text_of_error = ErrorText(code);
  KLOG(Fail) << "Failed remove folder link, path: \"" << path << "\" (\"" << name
             << "\"), error: " << text_of_error;
  if (error != nullptr) *error = text_of_error;
  return false;
}

void SystemLocations::FixInvalidPathToExeInLnk(const std::string& name) {
  const std::string path = BookmarksPath();
  std::string text;
  if (path.empty() || ReadFile(path, &text) != 0 ||
      FindBookmark(Lines(text), name) < 0) {
    KLOG(Fail) << "GetIconLocation failed.";
  }
}

void SystemLocations::OpenShellWithFileSelected(const std::string& path) {
  if (!Exists(path)) {
    KLOG(Fail) << "Path doesn't exist \"" << path << "\"";
    return;
  }
  // absoluteFilePath resolves a relative path against the current folder, because a file URI needs
  // an absolute path. FullyEncoded then turns characters such as spaces into %20.
  const QFileInfo info(QString::fromStdString(path));
  const QString uri = QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded);
  SessionBus session;
  QDBusConnection& bus = session.get();
  // BusServiceAvailable also accepts a service that D-Bus can start, so the call may wait for
  // activation for up to kBusCallTimeoutMs (5000 ms).
  if (bus.isConnected() && BusServiceAvailable(bus, kFileManagerService)) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kFileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
        kFileManagerService, QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id; here the list holds one URI and the id is
    // empty.
    call << QStringList{uri} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, kBusCallTimeoutMs);
    // An error reply or a timeout falls through to opening the containing folder.
    if (reply.type() == QDBusMessage::ReplyMessage) return;
    KLOG(Info) << "The file manager did not show \"" << path
               << "\": " << reply.errorMessage().toStdString() << "; opening its folder";
  }
  // No file manager offers to select an item: open the folder instead.
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {info.absolutePath()})) {
    KLOG(Fail) << "Failed to create PIDL from \"" << path << "\"";
  }
}

std::string SystemLocations::GetOSVersion(std::string* name) {
  const auto values = OsRelease();
  // A missing key reads as an empty string.
  const auto field = [&values](const char* key) {
    const auto it = values.find(key);
    return it != values.end() ? it->second : std::string();
  };
  if (name != nullptr) *name = field("PRETTY_NAME");
  const std::string id = TagPart(field("ID"));
  const std::string version = TagPart(field("VERSION_ID"));
  // An empty version part also drops its underscore: an id part of arch with an empty version part
  // gives os_version_linux_arch.
  if (id.empty()) return "os_version_linux_unknown";
  return "os_version_linux_" + id + (version.empty() ? "" : "_" + version);
}

std::pair<int, int> SystemLocations::GetRealWindowsVersion() {
  std::string release;
  int major = 0;
  int minor = 0;
  int error = Os()->KernelRelease(&release);
  if (error == 0) {
    // Only the leading major.minor is read, so a release of 6.1.0-18-amd64 gives (6, 1). A release
    // without a dot matches only one number and is logged as EINVAL.
    if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) == 2) return {major, minor};
    error = EINVAL;
  }
  KLOG(Fail) << "Failed to get windows version, status=" << error << ".";
  return {0, 0};
}

std::string SystemLocations::GetUserNameW() {
  std::string name;
  if (const int error = Os()->UserName(&name); error != 0) {
    KLOG(Fail) << "Failed to get user name, error: " << ErrorText(error);
    return std::string();
  }
  return name;
}

std::string SystemLocations::GetComputerGUID() {
  // /etc/machine-id is tried first, then the D-Bus copy. A file whose trimmed text is not 32 hex
  // digits is skipped.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string text;
    if (ReadFile(path, &text) != 0) continue;
    const std::string id = Trim(text);
    if (!IsHex(id, 32)) continue;
    // HMAC-SHA256 yields 32 bytes, which toHex turns into 64 lowercase digits, the same form as
    // the random fallback below.
    return QMessageAuthenticationCode::hash(QByteArray::fromStdString(id),
                                            QByteArray(kComputerIdKey),
                                            QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
  }
  // One identifier however many threads ask at once.
  static std::mutex made_mutex;
  // Only the fallback is serialized. Without the lock, two threads could both find no stored value
  // and save different random identifiers.
  std::lock_guard<std::mutex> made_lock(made_mutex);
  utils::Settings settings(QSettings::UserScope, QString::fromUtf8(AppInfo::OrganizationName()),
                           QString::fromUtf8(AppInfo::AppName()));
  const std::string kept =
      settings.Value(QString::fromLatin1(kSettingsComputerId)).toString().toStdString();
  // A stored value that is not 64 hex digits is replaced with a new one.
  if (IsHex(kept, 64)) return kept;
  quint32 random[8];
  // Eight 32-bit words from the system generator make 32 bytes, which become 64 hex digits once
  // encoded.
  QRandomGenerator::system()->fillRange(random);
  const std::string made =
      QByteArray(reinterpret_cast<const char*>(random), sizeof(random)).toHex().toStdString();
  // The value is saved and synced before returning, so later calls and later runs read the same
  // identifier.
  settings.SetValueAndSync(QString::fromLatin1(kSettingsComputerId), QString::fromStdString(made));
  KLOG(Info) << "No machine id: the computer's identifier is kept in the settings";
  return made;
}

WString SystemLocations::FFConfigFile() {
  const std::string home = Os()->HomeDir();
  if (home.empty()) {
    KLOG(Fail) << "Failed append path, error: " << ErrorText(ENOENT) << " (no home folder)";
    return WString();
  }
  // The Debian package's, the snap's and the flatpak's.
  for (const char* folder : {"/.mozilla/firefox", "/snap/firefox/common/.mozilla/firefox",
                             "/.var/app/org.mozilla.firefox/.mozilla/firefox"}) {
    const std::string root = home + folder;
    std::string ini;
    // The install locations are tried in order. The first one whose profiles.ini names a default
    // profile folder that exists is used.
    if (ReadFile(root + "/profiles.ini", &ini) != 0) continue;
    const std::string profile = DefaultFirefoxProfile(ini);
    if (profile.empty()) continue;
    // profiles.ini may give an absolute path or a path relative to its own folder.
    const std::string dir = profile[0] == '/' ? profile : root + "/" + profile;
    if (Exists(dir)) return unicode::Utf8ToUtf16(dir + "/prefs.js");
  }
  return WString();
}

void SystemLocations::SetBrowserStartPage(const WString&) {}

WString GetAppDirPath(int levelsUp) {
  QString path = QCoreApplication::applicationDirPath();
  // For example, /opt/app/bin with levelsUp 1 gives /opt/app. At level 3 the cut at index 0 leaves
  // an empty string, and any further level stops because no slash is left.
  for (int i = 0; i < levelsUp; ++i) {
    const int slash = path.lastIndexOf('/');
    if (slash < 0) break;
    path.truncate(slash);
  }
  return path.toStdU16String();
}

QString GetFileRCVersion(const QString& path) {
  const std::string file = path.toStdString();
  // The two cases differ only in the log message; both return an empty string.
  if (!Exists(file)) {
    KLOG(Fail) << "Failed to get file version info size, path: " << file
               << ", error: " << ErrorText(ENOENT);
  } else {
    KLOG(Fail) << "Failed to get version info size, path: " << file
               << ", error: the file has no version resource";
  }
  return QString();
}

QString GetNewVersionUrl() {
  return QStringLiteral("https://storage.veltra.com/korvo/korvo/Korvo_setup.exe");
}

int GetLastNativeErrorCode() { return errno; }

// errno is read as the argument, before any other call can change it.
std::string GetLastNativeErrorString() { return GetNativeErrorString(errno); }

std::string GetNativeErrorString(int code) {
  std::string text = ErrorText(code);
  // An empty text is logged with its code, and the caller gets the empty string.
  if (text.empty()) KLOG(Fail) << "Failed to format error message: " << code;
  return text;
}

