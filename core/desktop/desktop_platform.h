#ifndef KORVO_CORE_DESKTOP_DESKTOP_PLATFORM_H_
#define KORVO_CORE_DESKTOP_DESKTOP_PLATFORM_H_

#include <string>
#include <thread>

// The OS services behind the desktop helpers (SystemLocations and the thread
// priority functions). Each method has this OS's implementation
// (posix/desktop_platform_posix.cc); a test derives from the class and
// overrides only what it fakes. Like the rest of the platform layer it never
// logs: failures come back as false with the C library's error code in
// |*error|, and the caller logs them.
class DesktopPlatform {
 public:
  // How the calling thread is scheduled, as EnterBackground saved it.
  struct ThreadScheduling {
    int policy = 0;
    int priority = 0;
    int io_priority = 0;
  };

  virtual ~DesktopPlatform();

  // This OS's implementation, or what a test set. Never delete it.
  static DesktopPlatform* Default();
  // Replaces what Default() returns (nullptr: back to the OS's); returns the
  // previous override or nullptr. Set it before other threads use it.
  static DesktopPlatform* SetDefaultForTesting(DesktopPlatform* platform);

  // The user's home: $HOME, else the password database; "" when neither.
  virtual std::string HomeDir();
  // $XDG_CONFIG_HOME when it is an absolute path, else HomeDir() + "/.config";
  // "" when there is no home.
  virtual std::string ConfigHome();
  // The absolute path of the running executable.
  virtual bool ExecutablePath(std::string* path, int* error);
  // The login name of the effective user.
  virtual bool UserName(std::string* name, int* error);
  // The kernel's release text, e.g. "6.1.0-18-amd64".
  virtual bool KernelRelease(std::string* release, int* error);

  // A whole (small) file.
  virtual bool ReadFile(const std::string& path, std::string* content, int* error);
  // Replaces |path| by |content| whole or not at all: a temporary file beside
  // it, synced, then renamed over it. The file is readable by everyone.
  virtual bool WriteFileAtomically(const std::string& path, const std::string& content,
                                   int* error);
  // Creates |folder| and its missing parents (owner only); true when it is
  // there.
  virtual bool MakeFolders(const std::string& folder, int* error);
  // Deletes a file; a missing one is an error (ENOENT).
  virtual bool RemoveFile(const std::string& path, int* error);
  virtual bool Exists(const std::string& path);

  // Puts the calling thread into the idle scheduling policy and the idle I/O
  // class, storing how it was scheduled before in |*saved|. On failure the
  // thread is scheduled as before.
  virtual bool EnterBackground(ThreadScheduling* saved, int* error);
  // Schedules the calling thread as |saved| says.
  virtual bool RestoreScheduling(const ThreadScheduling& saved, int* error);
  // Raises the nice value of |thread| (a joinable thread of this process) to
  // a few steps above the process's own; a thread already that nice or nicer
  // is left alone.
  virtual bool LowerThreadPriority(std::thread& thread, int* error);
};

#endif  // KORVO_CORE_DESKTOP_DESKTOP_PLATFORM_H_
