#ifndef KORVO_TESTS_SUPPORT_RUN_TESTS_H_
#define KORVO_TESTS_SUPPORT_RUN_TESTS_H_

#include <QCoreApplication>
#include <functional>
#include <memory>

namespace testing_env {

// The body of a test program's main: the crash report, a temporary home
// (HOME, no XDG overrides) so that nothing the library writes (logs,
// settings) reaches the user's own, the application object |make_app| makes
// (a QCoreApplication when empty), then every test. The home is removed
// afterwards unless the run keeps it for its log check.
int RunTests(int argc, char** argv,
             const std::function<std::unique_ptr<QCoreApplication>(int&, char**)>& make_app = {});

}  // namespace testing_env

#endif  // KORVO_TESTS_SUPPORT_RUN_TESTS_H_
