/*
 * Checks drive::ErrnoOf against a table of expected errno values for two result types,
 * FileSystem::Result and FileSystemCallbacks::CallbackResult. The mapping is many-to-one: Failed
 * and Fatal both give EIO, and AuthorizationInvalid and Forbidden both give EACCES, so an errno
 * cannot be traced back to a single result.
 */
#include "drive/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrnoMapTest, FileSystemResults) {
  struct Case {
    FileSystem::Result result;
    int error;
  } const cases[] = {
      {FileSystem::Succeeded, 0},
      {FileSystem::ItemMissed, ENOENT},
      {FileSystem::AuthorizationInvalid, EACCES},
      {FileSystem::Forbidden, EACCES},
      {FileSystem::Stopped, EINTR},
      {FileSystem::NoSpace, ENOSPC},
      {FileSystem::NameTooLong, ENAMETOOLONG},
      {FileSystem::Conflict, ESTALE},
      {FileSystem::Failed, EIO},
      {FileSystem::Fatal, EIO},
  };
  for (const Case& c : cases) {
    // Every row fails at the same EXPECT_EQ, so the result's name is attached to show which row
    // broke.
    SCOPED_TRACE(FileSystem::ResultToString(c.result));
    EXPECT_EQ(c.error, drive::ErrnoOf(c.result));
  }
}

TEST(ErrnoMapTest, CallbackResults) {
  using CB = FileSystemCallbacks;
  struct Case {
    CB::CallbackResult result;
    int error;
  } const cases[] = {
      {CB::OK, 0},
      {CB::NOT_FOUND, ENOENT},
      {CB::IO_ERROR, EIO},
      {CB::NOT_A_DIRECTORY, ENOTDIR},
      {CB::NOT_A_FILE, EISDIR},
      {CB::NO_SPACE_LEFT, ENOSPC},
      {CB::ACCESS_DENIED, EACCES},
      {CB::NAME_TOO_LONG, ENAMETOOLONG},
      {CB::READ_ONLY, EROFS},
      {CB::DIRECTORY_NOT_EMPTY, ENOTEMPTY},
  };
  for (const Case& c : cases) {
    // NOT_A_FILE maps to EISDIR, not EIO, so callers can tell a directory-versus-file mix-up from
    // a real I/O error.
    SCOPED_TRACE(CB::CallbackResultToStr(c.result));
    EXPECT_EQ(c.error, drive::ErrnoOf(c.result));
  }
}

}  // namespace
