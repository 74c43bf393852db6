#ifndef KORVO_CORE_PLATFORM_PROCESS_TAG_H_
#define KORVO_CORE_PLATFORM_PROCESS_TAG_H_

#include <cstdint>
#include <string>

#include "core/export.h"

namespace platform {

// A text that names the running process |pid| and no other, ever: its id and
// the time it started ("1234:567890"); "" when no process |pid| runs. A tag
// taken earlier names a process still running only while the two are equal
// (ids are reused, start times tell the processes apart).
KORVO_EXPORT std::string ProcessTag(int64_t pid);

}  // namespace platform

#endif  // KORVO_CORE_PLATFORM_PROCESS_TAG_H_
