// The desktop's session bus and the gio tool, for the desktop integration.

#include "core/desktop/session_bus.h"

#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStringList>

namespace desktop_internal {
namespace {

const char kMetadataService[] = "org.gtk.vfs.Metadata";
constexpr int kGioTimeoutMs = 5000;

}  // namespace

SessionBus::SessionBus()
    : name_(QStringLiteral("korvo-desktop-") + QString::number(next_id_.fetch_add(1))),
      bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_)) {}

SessionBus::~SessionBus() { QDBusConnection::disconnectFromBus(name_); }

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

}  // namespace desktop_internal
