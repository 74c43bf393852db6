#ifndef KORVO_CORE_LOCAL_LOCAL_FILE_SYSTEM_UTILS_H_
#define KORVO_CORE_LOCAL_LOCAL_FILE_SYSTEM_UTILS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/export.h"
#include "core/hash/hashes.h"
#include "core/local/invalid_symbols_mapping.h"
#include "core/platform/local_disk.h"
#include "core/tree/file_system.h"

// The local disk side: hashing local files the way a service hashes them,
// file times, error classes, names and native paths. All static, reentrant,
// callable from any thread.
class KORVO_EXPORT LocalFileSystemUtils {
 public:
  LocalFileSystemUtils() = delete;

  // What the Windows disk cannot store in names, and the stubs that stand
  // for it: "\\" / : * ? " < > | and the codes 0x00 to 0x1F.
  static const InvalidSymbolsMapping::Mapping kInvalidSymbolsStaticMapping;
  static const InvalidSymbolsMapping::Unrolled kInvalidSymbolsStaticMappingUnrolled;
  // A blank and a full stop, which Windows drops from the end of a name.
  static const InvalidSymbolsMapping::Mapping kInvalidSymbolsAtEndStaticMapping;

  // Bytes read per step while hashing.
  static constexpr size_t kHashBlockSize = 131072;

  // (permille, bytes since the last call, bytes done).
  using Progress = std::function<void(int permille, uint64_t delta, uint64_t done)>;

  // The content hash of type |type| and the size of the file at |path|.
  // The file is opened for reading only, under a shared lock: other readers
  // are welcome, a writer that holds an exclusive lock on it is not.
  // |*stop| (may be null) is polled before every block; |progress| (may be
  // empty) hears (0, 0, 0) first, then once per block. |*hash| is cleared
  // and |*size| zeroed first; both are set only on success. Returns
  // Succeeded, Stopped, Fatal (no calculator for |type|), VirusInfected (a
  // scanner refused the open), Blocked (another program holds the file
  // locked while writing it), AccessDenied (no permission to read it),
  // ItemMissed (no such file), Conflict (a folder) or Failed (anything
  // else).
  static FileSystem::Result CalculateFileHashAndSize(const NativePath& path,
                                                     SomeHash::HashType type, SomeHash* hash,
                                                     uint64_t* size, bool* stop,
                                                     const Progress& progress = {});

  // A Windows file time: 100-ns intervals since 1601-01-01, in two halves.
  struct FILETIME {
    uint32_t dwLowDateTime = 0;
    uint32_t dwHighDateTime = 0;
  };
  // (seconds + 11644473600) * 10000000.
  static FILETIME ConvertTime(uint64_t unix_seconds);
  // The 100-ns count / 10000000 (rounded down) - 11644473600.
  static int64_t ConvertTime(const FILETIME& time);

  // Whether |error| (errno) says that the item is not where the caller
  // thought, or that another one is: ENOENT and ENOTDIR stand for Windows'
  // ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3) and
  // ERROR_DIRECTORY (267), EEXIST for ERROR_FILE_EXISTS (80) and
  // ERROR_ALREADY_EXISTS (183).
  static bool IsConflictErrorCode(int error);

  // No character that kInvalidSymbolsStaticMapping maps, and no last
  // character that kInvalidSymbolsAtEndStaticMapping maps.
  static bool IsValidName(std::string_view name);

  // The tree's paths are UTF-8 with "/", as Linux takes them: these change
  // nothing here. The absolute form is the one for calls into the file
  // system, where Windows needs its long-path prefix; Linux has no such
  // limit.
  static NativePath ToNativePath(const std::string& path);
  static NativePath ToNativeAbsolutePath(const std::string& path);
  static std::string ToInternalPath(const NativePath& path);
};

#endif  // KORVO_CORE_LOCAL_LOCAL_FILE_SYSTEM_UTILS_H_
