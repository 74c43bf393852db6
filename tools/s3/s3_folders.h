#ifndef KORVO_TOOLS_S3_S3_FOLDERS_H_
#define KORVO_TOOLS_S3_S3_FOLDERS_H_

// `korvo s3 put -r`, `get -r` and `rm -r`: a folder and everything below it.
// One line per file on standard output ("put PATH", "get PATH", "skip PATH",
// "rm PATH", PATH being the remote path), a failure of one file said on
// standard error without stopping the others, then the summary
// "N copied, M skipped, F failed, B bytes" on standard error.

#include <atomic>
#include <functional>
#include <string>

#include "core/tree/file_system.h"
#include "tools/s3/s3_causes.h"

namespace s3 {
class RemoteFileSystemS3;
}

namespace korvo {

struct FolderRun {
  s3::RemoteFileSystemS3* fs = nullptr;     // the account's: transfers and deletes
  s3::RemoteFileSystemS3* below = nullptr;  // rooted at the remote folder: its listing
  std::string remote;                       // the remote folder, "" for the root
  bool dry_run = false;                     // print the lines, change nothing
  const std::atomic<bool>* stop = nullptr;  // set by SIGINT: ends the run after the request
  S3Context context;
  int transfers = 4;  // parts in flight, and files of put -r at once
  // Another file system of the account, connected, for one more file at
  // once (null when none can be had); the run's owner keeps and stops it.
  std::function<s3::RemoteFileSystemS3*()> more_fs;
};

// Every regular file below |local| to the same path below the remote
// folder, and a marker for every empty folder; a file whose size and hash
// the object already has is skipped.
FileSystem::Result PutFolder(const FolderRun& run, const std::string& local);
// Every object below the remote folder to the same path below |local|,
// folders made; a file that already has the object's size and hash is
// skipped.
FileSystem::Result GetFolder(const FolderRun& run, const std::string& local);
// Every object below the remote folder, markers included, then the folder.
FileSystem::Result RmFolder(const FolderRun& run);

}  // namespace korvo

#endif  // KORVO_TOOLS_S3_S3_FOLDERS_H_
