/*
 * Turns outcomes from the file system layer and the callback layer into errno values for the
 * kernel. Each overload is a plain switch with no state: every outcome it names maps to one errno,
 * and related outcomes share a value.
 */
#include "drive/errno_map.h"

#include <cerrno>

namespace drive {

int ErrnoOf(FileSystem::Result result) {
  switch (result) {
    case FileSystem::Succeeded: return 0;
    case FileSystem::Stopped: return EINTR;
    case FileSystem::Conflict:
    // Both a conflicting version and an outdated one map to ESTALE.
    case FileSystem::Outdated: return ESTALE;
    case FileSystem::ItemMissed: return ENOENT;
    case FileSystem::Forbidden:
    case FileSystem::AuthorizationInvalid:
    case FileSystem::AccessDenied:
    case FileSystem::Blocked: return EACCES;
    case FileSystem::NoSpace: return ENOSPC;
    case FileSystem::NameTooLong: return ENAMETOOLONG;
    case FileSystem::BadName: return EINVAL;
    case FileSystem::TooLargeFile: return EFBIG;
    case FileSystem::NotPermittedSymlink: return ENOTSUP;
    case FileSystem::Failed:
    case FileSystem::Fatal:
    case FileSystem::PublicLinkLimit:
    case FileSystem::TooEarlyToProcess:
    case FileSystem::VirusInfected: return EIO;
  }
  // A value outside the listed enumerators, such as an integer cast to the enum, falls through to
  // EIO.
  return EIO;
}

int ErrnoOf(FileSystemCallbacks::CallbackResult result) {
  using CB = FileSystemCallbacks;
  switch (result) {
    case CB::OK:
    // Reaching the end of a file is not an error here, so END_OF_FILE maps to 0 like OK.
    case CB::END_OF_FILE: return 0;
    case CB::NOT_FOUND: return ENOENT;
    case CB::BAD_HANDLE: return EBADF;
    case CB::NOT_A_DIRECTORY: return ENOTDIR;
    case CB::NOT_A_FILE: return EISDIR;
    case CB::NO_SPACE_LEFT: return ENOSPC;
    case CB::IN_USE_BY_OTHERS: return EBUSY;
    case CB::ALREADY_EXISTS: return EEXIST;
    case CB::NOT_FOR_WRITING:
    case CB::NOT_FOR_READING: return EBADF;
    case CB::ACCESS_DENIED:
    case CB::BLOCKED:
    case CB::VIRUS_INFECTED: return EACCES;
    case CB::NAME_TOO_LONG: return ENAMETOOLONG;
    case CB::NAME_INVALID: return EINVAL;
    case CB::DIRECTORY_NOT_EMPTY: return ENOTEMPTY;
    case CB::FILE_TOO_BIG: return EFBIG;
    case CB::READ_ONLY: return EROFS;
    case CB::CONTINUE:
    // The two outcomes that mean "not finished yet" map to EAGAIN rather than to a failure.
    case CB::ASYNC: return EAGAIN;
    case CB::FAILED:
    case CB::IO_ERROR:
    case CB::DISK_UNAVAILABLE: return EIO;
  }
  // As above, an unlisted value gives EIO.
  return EIO;
}

}  // namespace drive
