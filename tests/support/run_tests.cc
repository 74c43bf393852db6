#include "tests/support/run_tests.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/crash_report.h"
#include "tests/support/test_env.h"

namespace testing_env {
namespace {

bool AnyPoolThreadLeft() {
  QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "Thread (pooled)") {
      return true;
    }
  }
  return false;
}

// The process must not exit while a pool thread is still on its way out.
// Qt's threads are detached, and QThreadPool::waitForDone returns once they
// report finishing, before their thread-specific destructors ran. A pool thread
// that made a TLS connection still holds OpenSSL's per-thread random
// generators then, and OpenSSL's exit handler frees the keys under them: the
// leak checker reports them, depending on timing.
void WaitForPoolThreadsToExit() {
  if (!QThreadPool::globalInstance()->waitForDone(30000)) {
    fprintf(stderr, "The global thread pool did not finish within 30 s.\n");
    return;
  }
  QDeadlineTimer deadline(10000);
  while (AnyPoolThreadLeft()) {
    if (deadline.hasExpired()) {
      fprintf(stderr, "A pool thread did not exit within 10 s.\n");
      return;
    }
    QThread::msleep(5);
  }
}

}  // namespace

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
  WaitForPoolThreadsToExit();
  if (!TempHomeOutlivesTheProcess()) QDir(QString::fromStdString(home)).removeRecursively();
  return status;
}

}  // namespace testing_env
