#ifndef KORVO_DRIVE_ERRNO_MAP_H_
#define KORVO_DRIVE_ERRNO_MAP_H_

#include "core/export.h"
#include "core/local/callback_file_system.h"
#include "core/tree/file_system.h"

namespace drive {

// What the kernel is told for a file system's outcome: 0 for Succeeded,
// ENOENT for a missing item, EACCES when the service refused the keys,
// EINTR when stopped, ESTALE when the object changed (Conflict: another
// version, or gone, under a read), ENOSPC, ENAMETOOLONG, EIO for network
// failures and anything else.
KORVO_EXPORT int ErrnoOf(FileSystem::Result result);

// The same for the callback vocabulary of the drive layer.
KORVO_EXPORT int ErrnoOf(FileSystemCallbacks::CallbackResult result);

}  // namespace drive

#endif  // KORVO_DRIVE_ERRNO_MAP_H_
