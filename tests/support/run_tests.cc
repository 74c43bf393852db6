#include "tests/support/run_tests.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>
#include <cstdlib>
#include <string>

#include "tests/support/crash_report.h"
#include "tests/support/test_env.h"

namespace testing_env {

int RunTests(int argc, char** argv,
             const std::function<std::unique_ptr<QCoreApplication>(int&, char**)>& make_app) {
  InstallCrashReport();
  const std::string& home = TempHome();
  setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    unsetenv(name);
  }
  QStandardPaths::setTestModeEnabled(true);
  std::unique_ptr<QCoreApplication> app =
      make_app ? make_app(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("korvo_test"));
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (!TempHomeOutlivesTheProcess()) QDir(QString::fromStdString(home)).removeRecursively();
  return status;
}

}  // namespace testing_env
