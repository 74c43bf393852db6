// Stands in for the desktop's services on a private session bus in the
// desktop tests:
//
//   desktop_bus_helper READY_FILE RECORD_FILE [NAME...]
//
// Owns each NAME, answers every method call on /org/freedesktop/FileManager1
// and appends it to RECORD_FILE as "Member|argument|argument" (a list's items
// joined by blanks). Once the names are owned it writes the bus's address to
// READY_FILE. It ends when its standard input closes, so the test decides
// how long it lives, and a test that dies takes it along.

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "core/infra/sanitizers.h"

namespace {

class Recorder : public QDBusVirtualObject {
 public:
  explicit Recorder(const QString& record) : record_(record) {}

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.FileManager1\">"
        "<method name=\"ShowItems\"><arg type=\"as\" direction=\"in\"/>"
        "<arg type=\"s\" direction=\"in\"/></method></interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QStringList fields{message.interface() + "." + message.member()};
    for (const QVariant& argument : message.arguments()) {
      fields << (argument.canConvert<QStringList>() ? argument.toStringList().join(' ')
                                                    : argument.toString());
    }
    QFile file(record_);
    if (file.open(QIODevice::Append)) file.write((fields.join('|') + "\n").toUtf8());
    file.close();
    connection.send(message.createReply());
    return true;
  }

 private:
  const QString record_;
};

}  // namespace

#if defined(KORVO_THREAD_SANITIZER)
// Qt D-Bus and libdbus are not built with the thread sanitizer.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt5DBus.so.5\ncalled_from_lib:libdbus-1.so.3\n";
}
#endif

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s READY_FILE RECORD_FILE [NAME...]\n", argv[0]);
    return 2;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "desktop_bus_helper: no session bus\n");
    return 1;
  }
  Recorder recorder(QString::fromLocal8Bit(argv[2]));
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &recorder)) {
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    if (!bus.registerService(QString::fromLocal8Bit(argv[i]))) {
      std::fprintf(stderr, "desktop_bus_helper: cannot own %s\n", argv[i]);
      return 1;
    }
  }
  QSaveFile ready(QString::fromLocal8Bit(argv[1]));
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!ready.open(QIODevice::WriteOnly) || ready.write(address != nullptr ? address : "") < 0 ||
      !ready.commit()) {
    return 1;
  }
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&input] {
    char buffer[256];
    if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });
  return app.exec();
}
