#include "core/desktop/system_locations.h"

#include <errno.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "core/infra/logger.h"
#include "core/platform/desktop_os.h"
#include "core/platform/local_disk.h"
#include "core/platform/platform.h"
#include "core/settings/app_info.h"
#include "core/settings/settings.h"
#include "core/settings/settings_keys.h"
#include "core/text/encoding_utils.h"

namespace {

const char kFileManagerService[] = "org.freedesktop.FileManager1";
const char kMetadataService[] = "org.gtk.vfs.Metadata";
// A file manager started by D-Bus activation answers within this.
constexpr int kBusCallTimeoutMs = 5000;
constexpr int kGioTimeoutMs = 5000;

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

int ReadFile(const std::string& path, std::string* text) {
  return Disk()->ReadSmallFile(path, kMaxDesktopFile, text);
}

int WriteFile(const std::string& path, const std::string& text) {
  return Disk()->WriteFileAtomically(path, text, kDesktopFilePermissions);
}

bool Exists(const std::string& path) {
  LocalDisk::FileInfo info;
  return Disk()->Stat(path, true, &info) == 0;
}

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

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// The keys of the INI-style group |group| ("Desktop Entry"), values as
// written (escapes kept).
std::map<std::string, std::string> IniGroup(const std::string& text, const std::string& group) {
  std::map<std::string, std::string> keys;
  bool inside = false;
  for (const std::string& raw : Lines(text)) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      inside = line == "[" + group + "]";
      continue;
    }
    const size_t equals = line.find('=');
    if (!inside || equals == std::string::npos) continue;
    keys.emplace(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
  }
  return keys;
}

// A desktop entry's string value: backslash, newline, tab and return escaped.
std::string EscapeEntryValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec key, quoted when it holds a reserved character,
// '%' doubled (it starts field codes), then escaped as any string value.
std::string ExecArgument(const std::string& argument) {
  static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (argument.find_first_of(kReserved) == std::string::npos) {
    quoted = argument;
  } else {
    quoted = "\"";
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    out += c;
    if (c == '%') out += '%';
  }
  return EscapeEntryValue(out);
}

// A connection to the session bus of its own for one operation. Qt keeps
// the connection of QDBusConnection::sessionBus() for the whole process, a
// failed one too, so a program started before its desktop's bus would never
// reach it; these operations are rare enough to connect each time.
class SessionBus {
 public:
  SessionBus()
      : name_(QStringLiteral("korvo-desktop-") + QString::number(next_id_.fetch_add(1))),
        bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_)) {}
  ~SessionBus() { QDBusConnection::disconnectFromBus(name_); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  QDBusConnection& get() { return bus_; }

 private:
  static inline std::atomic<int> next_id_{0};
  const QString name_;
  QDBusConnection bus_;
};

bool BusServiceAvailable(const QDBusConnection& bus, const QString& name) {
  QDBusConnectionInterface* daemon = bus.interface();
  if (daemon == nullptr) return false;
  daemon->setTimeout(kBusCallTimeoutMs);
  if (daemon->isServiceRegistered(name).value()) return true;
  return daemon->activatableServiceNames().value().contains(name);
}

// The desktop's GIO metadata store (gvfsd-metadata) is what GTK file
// managers keep custom folder icons in; without it there is none to set.
bool MetadataServiceRunning() {
  SessionBus bus;
  return bus.get().isConnected() && BusServiceAvailable(bus.get(), kMetadataService);
}

// Runs gio; its exit status, or -1 when it could not run or hung.
int RunGio(const QStringList& arguments) {
  QProcess gio;
  gio.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  gio.setStandardOutputFile(QProcess::nullDevice());
  gio.start(QStringLiteral("gio"), arguments);
  if (!gio.waitForStarted(kGioTimeoutMs)) return -1;
  if (!gio.waitForFinished(kGioTimeoutMs)) {
    gio.kill();
    gio.waitForFinished(kGioTimeoutMs);
    return -1;
  }
  return gio.exitStatus() == QProcess::NormalExit ? gio.exitCode() : -1;
}

// The bookmark lines of the file manager and the index of the one labelled
// |name| (-1 when none). A line is "URI" or "URI label"; without a label
// the file manager shows the folder's name.
int FindBookmark(const std::vector<std::string>& lines, const std::string& name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t blank = line.find(' ');
    std::string label;
    if (blank != std::string::npos) {
      label = line.substr(blank + 1);
    } else {
      const QUrl url(QString::fromStdString(line));
      label = url.fileName(QUrl::FullyDecoded).toStdString();
    }
    if (!line.empty() && label == name) return static_cast<int>(i);
  }
  return -1;
}

// One shell-like value of os-release: quotes removed, escapes resolved.
std::string OsReleaseValue(const std::string& raw) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
      out += raw[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> OsRelease() {
  std::map<std::string, std::string> values;
  std::string text;
  if (ReadFile("/etc/os-release", &text) != 0 && ReadFile("/usr/lib/os-release", &text) != 0) {
    return values;
  }
  for (const std::string& raw : Lines(text)) {
    const std::string line = Trim(raw);
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    values[line.substr(0, equals)] = OsReleaseValue(line.substr(equals + 1));
  }
  return values;
}

// An os-release identifier as a tag: lower case, letters, digits, '.' and
// '_' only.
std::string TagPart(const std::string& text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) || c == '.' ? static_cast<char>(std::tolower(u)) : '_';
  }
  return out;
}

bool IsHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The profile folder profiles.ini names as the default one: the one an
// installation uses ([Install...] Default=), else the profile marked
// Default=1, else the first. "" when it names none.
std::string DefaultFirefoxProfile(const std::string& ini) {
  struct Section {
    std::string name;
    std::map<std::string, std::string> keys;
  };
  std::vector<Section> sections;
  for (const std::string& raw : Lines(ini)) {
    const std::string line = Trim(raw);
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    const size_t equals = line.find('=');
    if (sections.empty() || equals == std::string::npos) continue;
    sections.back().keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  auto starts = [](const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
  };
  for (const Section& s : sections) {
    const auto it = s.keys.find("Default");
    if (starts(s.name, "Install") && it != s.keys.end() && !it->second.empty()) {
      return it->second;
    }
  }
  std::string first;
  for (const Section& s : sections) {
    const auto path = s.keys.find("Path");
    if (!starts(s.name, "Profile") || path == s.keys.end() || path->second.empty()) continue;
    const auto is_default = s.keys.find("Default");
    if (is_default != s.keys.end() && is_default->second == "1") return path->second;
    if (first.empty()) first = path->second;
  }
  return first;
}

}  // namespace

bool SystemLocations::IsAutoStart() {
  const std::string path = AutostartEntryPath();
  if (path.empty()) {
    KLOG(Fail) << "Failed to get startup lnk path.";
    return false;
  }
  std::string text;
  if (const int error = ReadFile(path, &text); error != 0) {
    if (error != ENOENT) {
      KLOG(Fail) << "Failed to read the autostart entry \"" << path << "\": "
                 << ErrorText(error);
    }
    return false;
  }
  // Session managers skip an entry a user switched off in their settings.
  const auto keys = IniGroup(text, "Desktop Entry");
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
  if (!notifyFileManagers || !MetadataServiceRunning()) return true;
  // GTK file managers take a file's URI, or an icon theme's name.
  const QString icon = QString::fromStdString(iconPath);
  const bool is_file = icon.startsWith('/');
  const int status = RunGio(
      {QStringLiteral("set"), QStringLiteral("--type=string"), QString::fromStdString(folder),
       is_file ? QStringLiteral("metadata::custom-icon")
               : QStringLiteral("metadata::custom-icon-name"),
       is_file ? QUrl::fromLocalFile(icon).toString(QUrl::FullyEncoded) : icon});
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
  if (!Exists(file)) {
    KLOG(Info) << "Icon was not set \"" << folder << "\"";
  } else if ((error = Disk()->RemoveFile(file)) != 0) {
    KLOG(Fail) << "Failed to delete desktop.ini at \"" << file << "\", error: "
               << ErrorText(error);
    removed = false;
  }
  if (MetadataServiceRunning()) {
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
  int code = ReadFile(path, &text);
  if (code == 0) {
    std::vector<std::string> lines = Lines(text);
    const int found = FindBookmark(lines, name);
    if (found < 0) {
      code = ENOENT;
    } else {
      lines.erase(lines.begin() + found);
      std::string rest;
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
  const QFileInfo info(QString::fromStdString(path));
  const QString uri = QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded);
  SessionBus session;
  QDBusConnection& bus = session.get();
  if (bus.isConnected() && BusServiceAvailable(bus, kFileManagerService)) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kFileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
        kFileManagerService, QStringLiteral("ShowItems"));
    call << QStringList{uri} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, kBusCallTimeoutMs);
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
  const auto field = [&values](const char* key) {
    const auto it = values.find(key);
    return it != values.end() ? it->second : std::string();
  };
  if (name != nullptr) *name = field("PRETTY_NAME");
  const std::string id = TagPart(field("ID"));
  const std::string version = TagPart(field("VERSION_ID"));
  if (id.empty()) return "os_version_linux_unknown";
  return "os_version_linux_" + id + (version.empty() ? "" : "_" + version);
}

std::pair<int, int> SystemLocations::GetRealWindowsVersion() {
  std::string release;
  int major = 0;
  int minor = 0;
  int error = Os()->KernelRelease(&release);
  if (error == 0) {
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
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string text;
    if (ReadFile(path, &text) != 0) continue;
    const std::string id = Trim(text);
    if (!IsHex(id, 32)) continue;
    return QMessageAuthenticationCode::hash(QByteArray::fromStdString(id),
                                            QByteArray(kComputerIdKey),
                                            QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
  }
  // One identifier however many threads ask at once.
  static std::mutex made_mutex;
  std::lock_guard<std::mutex> made_lock(made_mutex);
  utils::Settings settings(QSettings::UserScope, QString::fromUtf8(AppInfo::OrganizationName()),
                           QString::fromUtf8(AppInfo::AppName()));
  const std::string kept =
      settings.Value(QString::fromLatin1(kSettingsComputerId)).toString().toStdString();
  if (IsHex(kept, 64)) return kept;
  quint32 random[8];
  QRandomGenerator::system()->fillRange(random);
  const std::string made =
      QByteArray(reinterpret_cast<const char*>(random), sizeof(random)).toHex().toStdString();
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
    if (ReadFile(root + "/profiles.ini", &ini) != 0) continue;
    const std::string profile = DefaultFirefoxProfile(ini);
    if (profile.empty()) continue;
    const std::string dir = profile[0] == '/' ? profile : root + "/" + profile;
    if (Exists(dir)) return unicode::Utf8ToUtf16(dir + "/prefs.js");
  }
  return WString();
}

void SystemLocations::SetBrowserStartPage(const WString&) {}

WString GetAppDirPath(int levelsUp) {
  QString path = QCoreApplication::applicationDirPath();
  for (int i = 0; i < levelsUp; ++i) {
    const int slash = path.lastIndexOf('/');
    if (slash < 0) break;
    path.truncate(slash);
  }
  return path.toStdU16String();
}

QString GetFileRCVersion(const QString& path) {
  const std::string file = path.toStdString();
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

std::string GetLastNativeErrorString() { return GetNativeErrorString(errno); }

std::string GetNativeErrorString(int code) {
  std::string text = ErrorText(code);
  if (text.empty()) KLOG(Fail) << "Failed to format error message: " << code;
  return text;
}

namespace utils {

namespace {

// Background mode is a state of the calling thread.
struct BackgroundMode {
  bool active = false;
  DesktopOs::ThreadScheduling saved;
};
thread_local BackgroundMode t_background;

}  // namespace

bool BeginThreadBackgroundPriority() {
  if (t_background.active) return true;
  if (const int error = Os()->EnterBackground(&t_background.saved); error != 0) {
    KLOG(Fatal) << "Failed to set thread background priority: " << ErrorText(error);
    return false;
  }
  t_background.active = true;
  return true;
}

bool EndThreadBackgroundPriority() {
  if (!t_background.active) return true;
  if (const int error = Os()->RestoreScheduling(t_background.saved); error != 0) {
    // Still in background mode: a later call may try again.
    KLOG(Fail) << "Failed to restore thred priority from background: " << ErrorText(error);
    return false;
  }
  t_background.active = false;
  return true;
}

bool SetThreadPriorityLower(std::thread& thread) {
  if (const int error = Os()->LowerThreadPriority(thread); error != 0) {
    KLOG(Fail) << "Failed to set thread priority for " << thread.get_id() << ": "
               << ErrorText(error);
    return false;
  }
  return true;
}

}  // namespace utils
