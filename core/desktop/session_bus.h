#ifndef KORVO_CORE_DESKTOP_SESSION_BUS_H_
#define KORVO_CORE_DESKTOP_SESSION_BUS_H_

// Not exported: the session bus helpers of core/desktop.

#include <QDBusConnection>
#include <QString>
#include <atomic>

class QStringList;

namespace desktop_internal {

inline constexpr char kFileManagerService[] = "org.freedesktop.FileManager1";
// A file manager started by D-Bus activation answers within this.
inline constexpr int kBusCallTimeoutMs = 5000;

// A connection to the session bus of its own for one operation. Qt keeps
// the connection of QDBusConnection::sessionBus() for the whole process, a
// failed one too, so a program started before its desktop's bus would never
// reach it; these operations are rare enough to connect each time.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  QDBusConnection& get() { return bus_; }

 private:
  static inline std::atomic<int> next_id_{0};
  const QString name_;
  QDBusConnection bus_;
};

// Whether |name| is owned on |bus| or can be started there.
bool BusServiceAvailable(const QDBusConnection& bus, const QString& name);
// The desktop's GIO metadata store (gvfsd-metadata) is what GTK file
// managers keep custom folder icons in; without it there is none to set.
bool MetadataServiceRunning();
// Runs gio; its exit status, or -1 when it could not run or hung.
int RunGio(const QStringList& arguments);

}  // namespace desktop_internal

#endif  // KORVO_CORE_DESKTOP_SESSION_BUS_H_
