// The calling thread's background mode and a thread's lower priority.

#include "core/desktop/system_locations.h"
#include "core/infra/logger.h"
#include "core/platform/desktop_os.h"
#include "core/platform/platform.h"

namespace utils {

namespace {

DesktopOs* Os() { return DesktopOs::Default(); }
std::string ErrorText(int code) { return Platform::Default()->ErrorText(code); }

// Background mode is a state of the calling thread.
struct BackgroundMode {
  bool active = false;
  DesktopOs::ThreadScheduling saved;
};
thread_local BackgroundMode t_background;

}  // namespace

bool BeginThreadBackgroundPriority() {
  if (t_background.active) return true;
  if (const int error = Os()->EnterBackground(&t_background.saved); error != 0) {
    KLOG(Fatal) << "Failed to set thread background priority: " << ErrorText(error);
    return false;
  }
  t_background.active = true;
  return true;
}

bool EndThreadBackgroundPriority() {
  if (!t_background.active) return true;
  if (const int error = Os()->RestoreScheduling(t_background.saved); error != 0) {
    // Still in background mode: a later call may try again.
    KLOG(Fail) << "Failed to restore thred priority from background: " << ErrorText(error);
    return false;
  }
  t_background.active = false;
  return true;
}

bool SetThreadPriorityLower(std::thread& thread) {
  if (const int error = Os()->LowerThreadPriority(thread); error != 0) {
    KLOG(Fail) << "Failed to set thread priority for " << thread.get_id() << ": "
               << ErrorText(error);
    return false;
  }
  return true;
}

}  // namespace utils
