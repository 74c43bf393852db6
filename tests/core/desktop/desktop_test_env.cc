/*
 * Implements the desktop tests' helpers: waiting for a file to hold whole lines, running
 * desktop_bus_helper processes, and the process-wide private session bus. BusHelper::Start
 * launches the helper, optionally behind a prefix such as dbus-run-session, then polls for its
 * ready file, whose content is the bus address. The destructor closes the helper's standard input
 * so it quits, killing it if it has not ended within 10 s. PrivateBusAddress starts one helper
 * under dbus-run-session with a permissive config on its first call, and registers a gtest
 * environment that deletes that helper after the last test, which ends the bus.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QThread>

#include "tests/core/desktop/desktop_test_env.h"

namespace desktop_testing {

namespace {

bool Exists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

}  // namespace

std::string WaitForLines(const std::string& path) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 10000) {
    if (Exists(path)) {
      const std::string text = testing_env::ReadFile(path);
      // Only text ending in a newline counts, so a line still being written is not returned half
      // done.
      if (!text.empty() && text.back() == '\n') return text;
    }
    QThread::msleep(10);
  }
  return std::string();
}

bool BusHelper::Start(const std::vector<std::string>& prefix,
                      const std::vector<std::string>& names) {
  const std::string dir = testing_env::MakeTempDir("bus-helper");
  const std::string ready = dir + "/ready";
  record_ = dir + "/calls";
  QStringList arguments;
  for (const std::string& a : prefix) arguments << QString::fromStdString(a);
  arguments << KORVO_DESKTOP_BUS_HELPER << QString::fromStdString(ready)
            << QString::fromStdString(record_);
  for (const std::string& name : names) arguments << QString::fromStdString(name);
  process_.setProcessChannelMode(QProcess::ForwardedChannels);
  // The first argument is the program: the prefix's first word when there is one, else the helper
  // itself.
  process_.start(arguments.takeFirst(), arguments);
  if (!process_.waitForStarted(10000)) return false;
  QElapsedTimer timer;
  timer.start();
  // Stops early when the helper exits, as it does when it cannot own a name.
  while (timer.elapsed() < 10000 && process_.state() == QProcess::Running) {
    if (Exists(ready)) {
      address_ = testing_env::ReadFile(ready);
      return true;
    }
    QThread::msleep(10);
  }
  return false;
}

BusHelper::~BusHelper() {
  if (process_.state() == QProcess::NotRunning) return;
  // A closed standard input is the helper's signal to quit.
  process_.closeWriteChannel();
  if (!process_.waitForFinished(10000)) {
    process_.kill();
    process_.waitForFinished(10000);
  }
}

const std::string& PrivateBusAddress() {
  static const std::string address = [] {
    const std::string dir = testing_env::MakeTempDir("bus");
    WriteFile(dir + "/session.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
              "<auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n");
    // Deleted by the Stop environment's TearDown after the last test, not at static destruction.
    static BusHelper* holder = new BusHelper;
    if (!holder->Start({"dbus-run-session", "--config-file=" + dir + "/session.conf", "--"}, {})) {
      return std::string();
    }
    // Its end closes the bus.
    struct Stop : testing::Environment {
      void TearDown() override { delete holder; }
    };
    testing::AddGlobalTestEnvironment(new Stop);
    return holder->address();
  }();
  return address;
}

}  // namespace desktop_testing
