/*
 * Runs functions off the calling thread. RunOnPool wraps a task in a self-deleting PoolTask for
 * Qt's global pool and returns a future that finishes only after the task and its captures are
 * released. Thread runs a given body or, without one, Qt's event loop, and SetThreadName hands
 * naming to the platform and logs the id it gets back.
 */
#include "core/infra/thread.h"

#include <QFutureInterface>
#include <QRunnable>
#include <QThreadPool>

#include "core/infra/exception_catch_wrapper.h"
#include "core/infra/logger.h"
#include "core/infra/sanitizer_order.h"
#include "core/platform/platform.h"

namespace utils {
namespace {

class PoolTask : public QRunnable {
 public:
  PoolTask(std::function<void()> task, const char* name) : task_(std::move(task)), name_(name) {
    setAutoDelete(true);
    promise_.reportStarted();
    // Paired with OrderedAfter at the top of run(), so the fields set here count as seen by the
    // pool thread.
    OrderedBefore(this);
  }

  QFuture<void> future() { return promise_.future(); }

  void run() override {
    OrderedAfter(this);
    try {
      ExceptionCatchWrapper([this] { task_(); }, name_)();
    } catch (...) {
      // Logged by the wrapper.
    }
    // What the task captured goes before anyone waiting wakes up.
    task_ = nullptr;
    promise_.reportFinished();
  }

 private:
  std::function<void()> task_;
  const char* const name_;
  QFutureInterface<void> promise_;
};

}  // namespace

QFuture<void> RunOnPool(std::function<void()> task, const char* name) {
  auto* runnable = new PoolTask(std::move(task), name);
  // Taken before start(): once started, the auto-deleting runnable may be run and freed at any
  // moment.
  QFuture<void> future = runnable->future();
  QThreadPool::globalInstance()->start(runnable);
  return future;
}

Thread::Thread(std::function<void()> body, QObject* parent)
    : QThread(parent), body_(std::move(body)) {}

Thread::~Thread() { body_ = nullptr; }

void Thread::run() {
  if (body_) {
    body_();
  } else {
    QThread::run();
  }
}

void SetThreadName(std::thread& thread, const std::string& name) {
  uint64_t id = 0;
  if (!Platform::Default()->SetThreadName(thread, name, &id) || id == 0) return;
  KLOG(Info) << "Thread name id: " << id << ", name: " << name;
}

}  // namespace utils
