#ifndef KORVO_CORE_LOCAL_FILE_SYSTEM_UTILS_H_
#define KORVO_CORE_LOCAL_FILE_SYSTEM_UTILS_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/export.h"

class QString;

namespace boost::system {
class error_code;
}  // namespace boost::system

// File operations on local paths (UTF-8). None throws: each returns whether
// it succeeded, logs its failure once, and copies the final error code into
// |*ec| when |ec| is given.
namespace utils {

// False without a log when the path does not exist; logs when the status
// itself cannot be read.
KORVO_EXPORT bool PathExists(const std::string& path, boost::system::error_code* ec = nullptr);
KORVO_EXPORT bool IsDirectory(const std::string& path, boost::system::error_code* ec = nullptr);
// One file or empty directory. A missing path is a failure.
KORVO_EXPORT bool Remove(const std::string& path, boost::system::error_code* ec = nullptr);
// A whole tree; a missing path is nothing to do.
KORVO_EXPORT bool RemoveRecursively(const std::string& path,
                                    boost::system::error_code* ec = nullptr);
// Within one file system; replaces a file at |to|.
KORVO_EXPORT bool Rename(const std::string& from, const std::string& to,
                         boost::system::error_code* ec = nullptr);
// One file; fails when |to| exists.
KORVO_EXPORT bool CopyFileW(const std::string& from, const std::string& to,
                            boost::system::error_code* ec = nullptr);
// Creates the missing directories of |path| one by one. True when it
// created one; when all existed, |ok_if_exists|.
KORVO_EXPORT bool CreateDirectoryCL(const std::string& path, bool ok_if_exists,
                                    boost::system::error_code* ec = nullptr);
// A directory with everything below it, or one regular file. An existing
// file is replaced only with |replace|. Symbolic links and devices are not
// copied (a failure).
KORVO_EXPORT bool CopyRecursively(const std::string& from, const std::string& to, bool replace,
                                  boost::system::error_code* ec = nullptr);
// Renames a file, or copies it and removes the source when the two are on
// different file systems.
KORVO_EXPORT bool MoveCrossDisk(const std::string& from, const std::string& to,
                                boost::system::error_code* ec = nullptr);
// The same for a directory tree. A failed copy removes what it copied,
// unless |to| was there before.
KORVO_EXPORT bool MoveDirCrossDisk(const std::string& from, const std::string& to, bool replace,
                                   boost::system::error_code* ec = nullptr);
// The sum of the sizes of the regular files below |path| (links are not
// followed). Stops, returning false, as soon as |stop| is set; with
// |continue_on_error| a file whose size cannot be read is skipped.
KORVO_EXPORT bool CalculateFolderSize(const std::string& path, uint64_t* size,
                                      boost::system::error_code* ec, bool continue_on_error,
                                      const std::atomic<bool>& stop);
// The size of a regular file; nothing (logged, and the metric
// "can_not_open_file" sent) when it cannot be opened.
KORVO_EXPORT std::optional<uint64_t> FileSize(std::string_view path);
// The size of an open stream; its position is kept. 0 and |*ok| false when
// a step fails.
KORVO_EXPORT uint64_t FileSize(std::FILE* file, bool* ok);
// "a.b.c.d" for the running program's own executable; Linux executables
// carry no version of their own, so any other file gives an empty string
// (logged).
KORVO_EXPORT QString GetFileVersion(const QString& path);

}  // namespace utils

#endif  // KORVO_CORE_LOCAL_FILE_SYSTEM_UTILS_H_
