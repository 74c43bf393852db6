// The desktop tests' entry point: as tests/support/test_main.cc, but with a
// QGuiApplication on Qt's offscreen platform, since pixmaps and the clipboard
// need one. With KORVO_DESKTOP_TEST_NO_GUI set it makes a QCoreApplication
// instead, for the test that checks what happens without one.

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <memory>

#include "core/infra/sanitizers.h"
#include "tests/support/run_tests.h"

#if defined(KORVO_ADDRESS_SANITIZER)
// Qt 5.15's offscreen platform never deletes the screen it makes (nor what
// hangs off it). Whole stacks let the suppression name the plugin alone.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }
#endif
#if defined(KORVO_THREAD_SANITIZER)
// Like Qt Core and GLib (tests/tsan.supp), Qt D-Bus and libdbus are not
// built with the thread sanitizer: their locks are invisible to it.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt5DBus.so.5\ncalled_from_lib:libdbus-1.so.3\n";
}
#endif

int main(int argc, char** argv) {
  // Never the user's session bus (a real file manager) nor a display: a test
  // that wants a bus starts a private one.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvo-test-bus", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  return testing_env::RunTests(argc, argv, [](int& argc, char** argv) {
    std::unique_ptr<QCoreApplication> app;
    if (std::getenv("KORVO_DESKTOP_TEST_NO_GUI") != nullptr) {
      app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
      app = std::make_unique<QGuiApplication>(argc, argv);
    }
    return app;
  });
}
