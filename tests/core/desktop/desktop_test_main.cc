// The desktop tests' entry point: as tests/support/test_main.cc, but with a
// QGuiApplication on Qt's offscreen platform, since pixmaps and the clipboard
// need one. With KORVO_DESKTOP_TEST_NO_GUI set it makes a QCoreApplication
// instead, for the test that checks what happens without one.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QStandardPaths>
#include <cstdlib>
#include <memory>

#include "tests/support/crash_report.h"
#include "tests/support/test_env.h"

#if defined(__SANITIZE_ADDRESS__)
// Qt 5.15's offscreen platform never deletes the screen it makes (nor what
// hangs off it). Whole stacks let the suppression name the plugin alone.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }
#endif
#if defined(__SANITIZE_THREAD__)
// Like Qt Core and GLib (tests/tsan.supp), Qt D-Bus and libdbus are not
// built with the thread sanitizer: their locks are invisible to it.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt5DBus.so.5\ncalled_from_lib:libdbus-1.so.3\n";
}
#endif

int main(int argc, char** argv) {
  testing_env::InstallCrashReport();
  const std::string& home = testing_env::TempHome();
  setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    unsetenv(name);
  }
  // Never the user's session bus (a real file manager) nor a display: a test
  // that wants a bus starts a private one.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvo-test-bus", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  QStandardPaths::setTestModeEnabled(true);
  std::unique_ptr<QCoreApplication> app;
  if (std::getenv("KORVO_DESKTOP_TEST_NO_GUI") != nullptr) {
    app = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    app = std::make_unique<QGuiApplication>(argc, argv);
  }
  QCoreApplication::setApplicationName(QStringLiteral("korvo_test"));
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (!testing_env::TempHomeOutlivesTheProcess()) {
    QDir(QString::fromStdString(home)).removeRecursively();
  }
  return status;
}
