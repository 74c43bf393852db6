/*
 * Defines the application's fixed names, identifiers and server addresses as functions that return
 * string literals, valid for the whole run; only the display name goes through Qt's translation.
 */
#include "core/settings/app_info.h"

#include <QObject>

namespace AppInfo {

// Passes the literal through QObject::tr, so the text depends on the translators installed when it
// is called, and a new QString is built on each call.
QString AppDisplayName() { return QObject::tr("Korvo:"); }

const char* AppName() { return "Korvo"; }

const char* AppShortName() { return "korvo"; }

const char* OrganizationName() { return "Veltra"; }

const char* HiddenWindowTitle() {
  return "E2DCED31-32EB-406B-BCA8-38879C45600D-HDJK6678HBHCAVGL667";
}

const char* FeaturesUrl() { return "https://veltra.com/features/Korvo"; }

const char* NameConfig() { return "Veltra_Korvo"; }

const char* NameExeApp() { return "Korvo.exe"; }

const char* NameExeRunnerRaw() { return "KorvoRunner.exe"; }

const char* NameExeAppLinux() { return "korvo-desktop"; }

const char* NameExeRunnerRawLinux() { return "korvo-runner"; }

const char* IconNameLinux() { return "korvo"; }

const char* NameLockFile() { return "Korvo"; }

// The "Local\\" prefix puts the mutex in the current logon session's namespace, so other sessions
// do not see it.
const char* NameSingleInstanceMutex() { return "Local\\Korvo-B2B1BF1DA748443A90DD269689C3C5D2"; }

const char* TrayIconNormalName() { return "vt_korvo_tray_icon_normal"; }

const char* UpdateDevUrl() { return "http://update-dev.veltra.com/check/korvo/"; }

const char* UpdateUrl() { return "https://update.veltra.com/check/linux-x64/"; }

const char* UserAgentSuffix() { return "Desktop"; }

const char* Version() { return "20.10.0141"; }

}  // namespace AppInfo
