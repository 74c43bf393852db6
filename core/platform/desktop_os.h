#ifndef KORVO_CORE_PLATFORM_DESKTOP_OS_H_
#define KORVO_CORE_PLATFORM_DESKTOP_OS_H_

#include <string>
#include <thread>

#include "core/export.h"

// What the desktop integration asks the OS besides files (those go through
// LocalDisk): the user's folders and names, the kernel's release, and how
// threads are scheduled. Behind one interface so that tests can put a
// wrapper in front that fakes a chosen call. Every call that can fail
// returns 0 or the C library's error code (errno), which
// Platform::ErrorText describes. Never logs. Safe to call from any thread.
class KORVO_EXPORT DesktopOs {
 public:
  // How a thread is scheduled, as EnterBackground saved it.
  struct ThreadScheduling {
    int policy = 0;
    int priority = 0;
    int io_priority = 0;
  };

  virtual ~DesktopOs();

  // This OS's implementation. Owned by the library; never delete it.
  static DesktopOs* Default();
  // Replaces what Default() returns until called again (nullptr: back to
  // the OS's); returns the previous one. For tests: set it before other
  // threads use it.
  static DesktopOs* SetDefaultForTesting(DesktopOs* os);

  // The user's home: $HOME, else the password database; "" when neither.
  virtual std::string HomeDir() = 0;
  // The login name of the effective user.
  virtual int UserName(std::string* name) = 0;
  // The kernel's release text, e.g. "6.1.0-18-amd64".
  virtual int KernelRelease(std::string* release) = 0;

  // Puts the calling thread into the idle scheduling policy and the idle I/O
  // class, storing how it was scheduled before in |*saved|. On failure the
  // thread is scheduled as before.
  virtual int EnterBackground(ThreadScheduling* saved) = 0;
  // Schedules the calling thread as |saved| says.
  virtual int RestoreScheduling(const ThreadScheduling& saved) = 0;
  // Raises the nice value of |thread| (a joinable thread of this process) to
  // a few steps above the process's own; a thread already that nice or nicer
  // is left alone.
  virtual int LowerThreadPriority(std::thread& thread) = 0;

  // Built on the calls above, so that a wrapper sees its parts.
  // $XDG_CONFIG_HOME when it is an absolute path, else HomeDir() + "/.config";
  // "" when there is no home.
  std::string ConfigHome();
};

// Forwards every call to another DesktopOs; tests derive from it and
// override what they fake.
class KORVO_EXPORT DesktopOsWrapper : public DesktopOs {
 public:
  explicit DesktopOsWrapper(DesktopOs* target) : target_(target) {}

  std::string HomeDir() override { return target_->HomeDir(); }
  int UserName(std::string* name) override { return target_->UserName(name); }
  int KernelRelease(std::string* release) override { return target_->KernelRelease(release); }
  int EnterBackground(ThreadScheduling* saved) override {
    return target_->EnterBackground(saved);
  }
  int RestoreScheduling(const ThreadScheduling& saved) override {
    return target_->RestoreScheduling(saved);
  }
  int LowerThreadPriority(std::thread& thread) override {
    return target_->LowerThreadPriority(thread);
  }

  DesktopOs* target() const { return target_; }

 private:
  DesktopOs* const target_;
};

#endif  // KORVO_CORE_PLATFORM_DESKTOP_OS_H_
