#include "tools/s3/s3_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/tree/file_tree.h"
#include "services/s3/remote_file_system_s3.h"
#include "tools/s3/s3_transfer.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// The remote path of |relative| below the run's folder.
std::string RemotePath(const FolderRun& run, const std::string& relative) {
  if (run.remote.empty()) return relative;
  return relative.empty() ? run.remote : run.remote + "/" + relative;
}

// What a folder run counts, and its result: the first failure's, Stopped
// when it was stopped. Files may go on several threads at once, each with a
// file system of its own.
class Tally {
 public:
  explicit Tally(const FolderRun& run) : run_(run) {}

  void Copied(const char* verb, const std::string& path, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line(verb, path);
    ++copied_;
    bytes_ += size;
  }
  void Skipped(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line("skip", path);
    ++skipped_;
  }
  // A failure with |result| of the item |fs| worked on: its cause (from
  // the library when the transfer said none).
  void Failed(FileSystem::Result result, s3::RemoteFileSystemS3* fs) {
    if (!CauseSaid()) {
      Cause(DescribeS3Failure(fs->GetLastError(), fs->GetKeyError(), result, run_.context));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (result == FileSystem::Stopped) {
      stopped_ = true;
      return;
    }
    ++failed_;
    if (first_failure_ == FileSystem::Succeeded) first_failure_ = result;
  }
  void Failed(FileSystem::Result result) { Failed(result, run_.fs); }
  // The next item, on |fs|: its failure is said after "PATH: ".
  void Next(const std::string& path, s3::RemoteFileSystemS3* fs) {
    fs->ClearLastError();
    StartCause(path + ": ");
  }
  void Next(const std::string& path) { Next(path, run_.fs); }
  bool Stopping() {
    if (run_.stop->load()) stopped_ = true;
    return stopped_;
  }
  uint64_t done_files() {
    std::lock_guard<std::mutex> lock(mutex_);
    return copied_ + skipped_ + failed_;
  }

  // The summary, the run's cause when it failed, and its result.
  FileSystem::Result Finish() {
    std::fflush(stdout);
    std::fprintf(stderr, "%llu copied, %llu skipped, %llu failed, %llu bytes\n",
                 static_cast<unsigned long long>(copied_),
                 static_cast<unsigned long long>(skipped_),
                 static_cast<unsigned long long>(failed_), static_cast<unsigned long long>(bytes_));
    StartCause(std::string());
    if (stopped_) {
      Cause("stopped; run the same command again to finish the rest");
      return FileSystem::Stopped;
    }
    if (failed_ == 0) return FileSystem::Succeeded;
    Cause(std::to_string(failed_) + " of " + std::to_string(done_files()) + " failed");
    return first_failure_;
  }

 private:
  void Line(const char* verb, const std::string& path) {
    std::printf("%s %s\n", verb, path.c_str());
    std::fflush(stdout);
  }

  const FolderRun& run_;
  std::mutex mutex_;  // Guards the counts and the lines.
  uint64_t copied_ = 0, skipped_ = 0, failed_ = 0, bytes_ = 0;
  std::atomic<bool> stopped_{false};
  FileSystem::Result first_failure_ = FileSystem::Succeeded;
};

// The items below a remote folder, by relative path.
struct RemoteItems {
  std::map<std::string, FileSystem::FileProperties> files;
  std::vector<std::string> folders;  // sorted
};

void CollectRemote(const FolderNode* folder, const std::string& at, RemoteItems* items) {
  for (const FolderNode* child : folder->IterFolders()) {
    const std::string path = at + std::string(child->GetName());
    items->folders.push_back(path);
    CollectRemote(child, path + "/", items);
  }
  for (const FileNode* file : folder->IterFiles()) {
    items->files.emplace(
        at + std::string(file->GetName()),
        FileSystem::FileProperties(file->GetHash(), 0, file->GetSize(), file->GetTime(), false));
  }
}

// Lists the run's remote folder; ItemMissed (said) when there is no such
// folder and |must_exist|.
FileSystem::Result ListRemote(const FolderRun& run, bool must_exist, RemoteItems* items) {
  auto root = FolderNode::MakeRoot();
  uint64_t files = 0, folders = 0;
  const FileSystem::Result listed = run.below->GetFullTree(root.get(), &files, &folders);
  if (listed != FileSystem::Succeeded) {
    Cause(DescribeS3Failure(run.below->GetLastError(), run.below->GetKeyError(), listed,
                            run.context));
    return listed;
  }
  CollectRemote(root.get(), std::string(), items);
  std::sort(items->folders.begin(), items->folders.end());
  if (!items->files.empty() || !items->folders.empty() || run.remote.empty()) {
    return FileSystem::Succeeded;
  }
  // Nothing below: an empty folder when its parent lists it, none at all
  // (fine for a folder to make), or a file (never a folder too).
  bool is_folder = false, is_file = false;
  const FileSystem::Result kind = ItemKind(run.fs, run.remote, &is_folder, &is_file);
  if (kind != FileSystem::Succeeded) {
    Cause(DescribeS3Failure(run.fs->GetLastError(), run.fs->GetKeyError(), kind, run.context));
    return kind;
  }
  if (is_folder || (!is_file && !must_exist)) return FileSystem::Succeeded;
  Cause(is_file ? "'" + run.remote + "' is a file, not a folder"
                : "the folder '" + run.remote + "' does not exist");
  return is_file ? FileSystem::Conflict : FileSystem::ItemMissed;
}

// Whether the local file hashed as |source| is the object of |props|: the
// same size, and its MD5, or the ETag an upload in parts of it makes.
bool SameContent(const UploadSource& source, const FileSystem::FileProperties& props) {
  if (source.size != props.size || props.hash.Type() != SomeHash::S3) return false;
  const HashS3& remote = props.hash.GetHashS3();
  if (!remote.md5.IsZero()) return remote.md5 == source.hash.GetHashS3().md5;
  std::string etag = remote.etag;
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return !etag.empty() && etag == UploadETagText(source);
}

// "[3/10 files, 12.0 MiB of 40.0 MiB] ": the whole run, before the file's own bar.
std::string RunLabel(uint64_t file, uint64_t files, uint64_t done, uint64_t total) {
  return "[" + std::to_string(file) + "/" + std::to_string(files) + " files, " + HumanBytes(done) +
         " of " + HumanBytes(total) + "] ";
}

std::string Joined(const std::string& folder, const std::string& relative) {
  return folder.back() == '/' ? folder + relative : folder + "/" + relative;
}

}  // namespace

FileSystem::Result PutFolder(const FolderRun& run, const std::string& local) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(local, error))) {
    Cause("'" + local + "' is not a folder");
    return FileSystem::ItemMissed;
  }
  // What is below, without following links: files, empty folders, and what
  // is neither.
  struct LocalFile {
    std::string relative;
    uint64_t size;
  };
  std::vector<LocalFile> files;
  std::vector<std::string> empty_folders, others, unreadable;
  fs::recursive_directory_iterator walk(local, fs::directory_options::none, error);
  if (error) {
    Cause("cannot list '" + local + "': " + error.message());
    return FileSystem::Failed;
  }
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) {
      unreadable.push_back(walk->path().lexically_relative(local).string() + ": " +
                           error.message());
      error.clear();
      walk.disable_recursion_pending();
      continue;
    }
    const std::string relative = walk->path().lexically_relative(local).string();
    const fs::file_status status = walk->symlink_status(error);
    if (fs::is_regular_file(status)) {
      files.push_back({relative, static_cast<uint64_t>(walk->file_size(error))});
    } else if (fs::is_directory(status)) {
      if (fs::is_empty(walk->path(), error) && !error) empty_folders.push_back(relative);
    } else {
      others.push_back(relative);
    }
    error.clear();
  }
  std::sort(files.begin(), files.end(),
            [](const LocalFile& a, const LocalFile& b) { return a.relative < b.relative; });
  std::sort(empty_folders.begin(), empty_folders.end());
  std::sort(others.begin(), others.end());

  RemoteItems remote;
  if (const FileSystem::Result listed = ListRemote(run, false, &remote);
      listed != FileSystem::Succeeded) {
    return listed;
  }
  Tally tally(run);
  for (const std::string& other : others) {
    std::fprintf(stderr, "korvo: skipping '%s': not a regular file or folder\n",
                 Joined(local, other).c_str());
    tally.Skipped(RemotePath(run, other));
  }
  for (const std::string& problem : unreadable) {
    tally.Next(Joined(local, problem.substr(0, problem.find(": "))));
    Cause("cannot list: " + problem.substr(problem.find(": ") + 2));
    tally.Failed(FileSystem::Failed);
  }
  uint64_t total = 0;
  for (const LocalFile& file : files) total += file.size;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> done{0};
  // While several files go at once, one bar shows the whole run.
  ProgressBar run_bar;
  std::mutex run_bar_mutex;
  std::atomic<bool> several{false};
  // Each worker takes the next file until none is left, on its own file
  // system.
  const auto work = [&](s3::RemoteFileSystemS3* fs) {
    for (size_t index = next++; index < files.size(); index = next++) {
      if (tally.Stopping()) break;
      const LocalFile& file = files[index];
      const std::string object = RemotePath(run, file.relative);
      const std::string path = Joined(local, file.relative);
      tally.Next(path, fs);
      const auto there = remote.files.find(file.relative);
      UploadSource source;
      FileSystem::Result result = FileSystem::Succeeded;
      if (there == remote.files.end() && !run.dry_run) {
        // Nothing to compare with: hashed while it is uploaded.
        FileSystem::FileProperties uploaded;
        result = HashAndUpload(fs, path, path, object, run.stop, run.transfers,
                               RunLabel(tally.done_files() + 1, files.size(), done, total),
                               &uploaded);
        if (result == FileSystem::Succeeded) tally.Copied("put", object, uploaded.size);
      } else if (result = HashForUpload(path, path, run.stop, &source);
                 result == FileSystem::Succeeded) {
        if (there != remote.files.end() && SameContent(source, there->second)) {
          tally.Skipped(object);
        } else if (run.dry_run) {
          tally.Copied("put", object, source.size);
        } else {
          const uint64_t size = source.size;
          result = Upload(fs, path, object, std::move(source), run.transfers,
                          RunLabel(tally.done_files() + 1, files.size(), done, total));
          if (result == FileSystem::Succeeded) tally.Copied("put", object, size);
        }
      }
      if (result != FileSystem::Succeeded) tally.Failed(result, fs);
      done += file.size;
      if (several) {
        std::lock_guard<std::mutex> lock(run_bar_mutex);
        run_bar.SetLabel(RunLabel(tally.done_files(), files.size(), done, total));
        run_bar.Report(done, total);
      }
    }
  };
  // Up to N files at once: many small files take as long as their requests'
  // round trips, not their bytes.
  std::vector<std::thread> workers;
  if (!run.dry_run && run.more_fs) {
    const size_t wanted = std::min<size_t>(std::max(run.transfers, 1), files.size());
    if (wanted > 1) {
      // Set before any worker starts: they draw no bars of their own.
      several = true;
      ShowFileBars(false);
    }
    for (size_t i = 1; i < wanted; ++i) {
      s3::RemoteFileSystemS3* more = run.more_fs();
      if (more == nullptr) break;
      try {
        workers.emplace_back(work, more);
      } catch (const std::system_error&) {
        break;  // No thread to be had: fewer at once.
      }
    }
  }
  if (workers.empty()) {
    several = false;
    ShowFileBars(true);
  }
  work(run.fs);
  for (std::thread& worker : workers) worker.join();
  ShowFileBars(true);
  for (const std::string& folder : empty_folders) {
    if (tally.Stopping()) break;
    const std::string object = RemotePath(run, folder);
    if (std::binary_search(remote.folders.begin(), remote.folders.end(), folder)) continue;
    tally.Next(Joined(local, folder));
    if (run.dry_run) {
      std::printf("put %s/\n", object.c_str());
      continue;
    }
    FileSystem::FolderProperties props;
    const FileSystem::Result made = run.fs->CreateFolderImpl(object, &props);
    if (made == FileSystem::Succeeded) {
      std::printf("put %s/\n", object.c_str());
    } else {
      tally.Failed(made);
    }
  }
  return tally.Finish();
}

FileSystem::Result GetFolder(const FolderRun& run, const std::string& local) {
  RemoteItems remote;
  if (const FileSystem::Result listed = ListRemote(run, true, &remote);
      listed != FileSystem::Succeeded) {
    return listed;
  }
  std::error_code error;
  const fs::file_status there = fs::symlink_status(local, error);
  if (fs::exists(there) && !fs::is_directory(there)) {
    Cause("'" + local + "' is not a folder");
    return FileSystem::Conflict;
  }
  Tally tally(run);
  // The folders first: empty ones too.
  if (!run.dry_run) {
    std::vector<std::string> made = remote.folders;
    made.insert(made.begin(), std::string());
    for (const std::string& folder : made) {
      const std::string path = folder.empty() ? local : Joined(local, folder);
      if (fs::create_directories(path, error); error) {
        StartCause(std::string());
        Cause("cannot make the folder '" + path + "': " + error.message());
        return FileSystem::Failed;
      }
    }
  }
  uint64_t total = 0, done = 0;
  for (const auto& [relative, props] : remote.files) total += props.size;
  for (const auto& [relative, props] : remote.files) {
    if (tally.Stopping()) break;
    const std::string object = RemotePath(run, relative);
    const std::string path = Joined(local, relative);
    tally.Next(object);
    FileSystem::Result result = FileSystem::Succeeded;
    struct stat info = {};
    bool same = false;
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<uint64_t>(info.st_size) == props.size) {
      UploadSource source;
      result = HashForUpload(path, path, run.stop, &source);
      same = result == FileSystem::Succeeded && SameContent(source, props);
    }
    if (result == FileSystem::Succeeded) {
      if (same) {
        tally.Skipped(object);
      } else if (run.dry_run) {
        tally.Copied("get", object, props.size);
      } else {
        result = Download(run.fs, object, props, path,
                          RunLabel(tally.done_files() + 1, remote.files.size(), done, total));
        if (result == FileSystem::Succeeded) tally.Copied("get", object, props.size);
      }
    }
    if (result != FileSystem::Succeeded) tally.Failed(result);
    done += props.size;
  }
  return tally.Finish();
}

FileSystem::Result RmFolder(const FolderRun& run) {
  RemoteItems remote;
  if (const FileSystem::Result listed = ListRemote(run, true, &remote);
      listed != FileSystem::Succeeded) {
    return listed;
  }
  Tally tally(run);
  for (const auto& [relative, props] : remote.files) {
    if (tally.Stopping()) break;
    const std::string object = RemotePath(run, relative);
    tally.Next(object);
    FileSystem::Result result = FileSystem::Succeeded;
    if (!run.dry_run) result = run.fs->DeleteFileImpl(FileSystem::OverwriteControl(), object);
    if (result == FileSystem::Succeeded) {
      tally.Copied("rm", object, props.size);
    } else {
      tally.Failed(result);
    }
  }
  // The folders, deepest first, then the folder itself: a folder is only
  // removed once it is empty.
  std::vector<std::string> folders = remote.folders;
  std::sort(folders.begin(), folders.end(), std::greater<std::string>());
  folders.push_back(std::string());
  for (const std::string& folder : folders) {
    if (tally.Stopping()) break;
    const std::string object = RemotePath(run, folder);
    tally.Next(object + "/");
    FileSystem::Result result = FileSystem::Succeeded;
    if (!run.dry_run) result = run.fs->DeleteFolderImpl(object);
    if (result == FileSystem::Succeeded) {
      std::printf("rm %s/\n", object.c_str());
    } else {
      tally.Failed(result);
    }
  }
  return tally.Finish();
}

}  // namespace korvo
