// korvo s3: the S3 file system of an account kept by `korvo account`.

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <system_error>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auth/auth_cookie_s3.h"
#include "core/hash/hash_calculator.h"
#include "core/hash/hashes.h"
#include "core/infra/logger.h"
#include "core/platform/local_disk.h"
#include "core/platform/platform.h"
#include "core/local/local_disk_file_system.h"
#include "core/local/local_file_system_utils.h"
#include "core/transfer/synchronizer_basic.h"
#include "core/net/url_processor.h"
#include "core/net/url_processor_impl.h"
#include "core/tree/file_tree.h"
#include "services/s3/remote_file_system_factory_s3.h"
#include "services/s3/part_digests.h"
#include "services/s3/remote_file_system_s3.h"
#include "tools/accounts.h"
#include "tools/commands.h"
#include "tools/usage.h"
#include "tools/network_options.h"
#include "tools/upload_journals.h"

namespace korvo {
namespace {

// The verb whose usage a usage error shows; empty: the whole command's.
std::string g_verb;

int Usage(const std::string& why) { return UsageError("s3", g_verb, why); }

struct Verb {
  const char* name;
  size_t min_paths;
  size_t max_paths;
};

constexpr Verb kVerbs[] = {
    {"check", 0, 0}, {"ls", 0, 1}, {"tree", 0, 0}, {"mkdir", 1, 1},
    {"rm", 1, 1},    {"mv", 2, 2}, {"link", 1, 1}, {"get", 2, 2}, {"put", 2, 2},
};

// The last line of every run.
int Report(FileSystem::Result result) {
  std::fprintf(stderr, "S3 %s\n", FileSystem::ResultToString(result));
  return result == FileSystem::Succeeded ? 0 : 1;
}

std::string UtcTime(uint64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds), Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))
      .toStdString();
}

// Why |path| (a remote PATH argument) names nothing inside the account's
// root: a "." or ".." segment, or an empty one; "" when it is fine. One
// leading "/" stands for the root, one trailing "/" marks a folder.
std::string BadSegment(const std::string& path) {
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return std::string();
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty()) return "an empty segment";
    if (segment == "." || segment == "..") return "the segment '" + std::string(segment) + "'";
    if (slash == std::string_view::npos) return std::string();
    rest.remove_prefix(slash + 1);
  }
}

// "a/b/" → "a/b"; the path of an item relative to the root.
std::string Trimmed(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A size as `ls -lh` shows it: bytes below 1024, else one decimal below 10
// of the unit and none above, rounded up: "512", "1.5K", "15M".
std::string LsHumanSize(uint64_t n) {
  if (n < 1024) return std::to_string(n);
  static const char kUnits[] = "KMGTPE";
  double value = static_cast<double>(n);
  size_t unit = 0;
  for (value /= 1024; value >= 1024 && unit + 1 < sizeof(kUnits) - 1; value /= 1024) ++unit;
  char text[32];
  if (value < 10) {
    value = std::ceil(value * 10) / 10;
    // 9.95 rounds up to the next tens, shown as "10".
    if (value < 10) {
      std::snprintf(text, sizeof(text), "%.1f%c", value, kUnits[unit]);
      return text;
    }
  }
  value = std::ceil(value);
  if (value >= 1024 && unit + 1 < sizeof(kUnits) - 1) {
    std::snprintf(text, sizeof(text), "1.0%c", kUnits[unit + 1]);
  } else {
    std::snprintf(text, sizeof(text), "%.0f%c", value, kUnits[unit]);
  }
  return text;
}

// Whether the one-level listing of |path|'s folder shows it as a folder
// (*folder) or as a file (*file).
FileSystem::Result ItemKind(s3::RemoteFileSystemS3* fs, const std::string& path, bool* folder,
                            bool* file) {
  RemoteFileSystem::FolderListing listing;
  const FileSystem::Result listed = fs->GetFolderListing(ParentOf(path), &listing);
  if (listed != FileSystem::Succeeded) return listed;
  const std::string name = NameOf(path);
  *file = std::any_of(listing.files.begin(), listing.files.end(),
                      [&name](const auto& entry) { return entry.first == name; });
  *folder = std::find(listing.folders.begin(), listing.folders.end(), name) !=
            listing.folders.end();
  return listed;
}

FileSystem::Result Ls(s3::RemoteFileSystemS3* fs, const std::string& path, bool human) {
  const std::string folder = Trimmed(path);
  RemoteFileSystem::FolderListing listing;
  const FileSystem::Result result = fs->GetFolderListing(folder, &listing);
  if (result != FileSystem::Succeeded) return result;
  if (listing.folders.empty() && listing.files.empty() && !folder.empty()) {
    // An empty listing is an empty folder only when its parent shows it.
    bool is_folder = false, is_file = false;
    const FileSystem::Result kind = ItemKind(fs, folder, &is_folder, &is_file);
    if (kind != FileSystem::Succeeded) return kind;
    if (!is_folder) {
      if (is_file) {
        std::fprintf(stderr, "korvo: '%s' is a file, not a folder\n", folder.c_str());
        return FileSystem::Conflict;
      }
      std::fprintf(stderr, "korvo: the folder '%s' does not exist\n", folder.c_str());
      return FileSystem::ItemMissed;
    }
  }
  std::sort(listing.folders.begin(), listing.folders.end());
  std::sort(listing.files.begin(), listing.files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const std::string& name : listing.folders) std::printf("%s/\n", name.c_str());
  for (const auto& [name, props] : listing.files) {
    const std::string size = human ? LsHumanSize(props.size) : std::to_string(props.size);
    std::printf("%s\t%s\t%s\n", size.c_str(), UtcTime(props.time).c_str(), name.c_str());
  }
  return result;
}

// A file's hash as tree prints it: that of `korvo hash --type s3`, but an
// object uploaded in parts (no MD5 known) by its ETag's text, "…-N".
std::string TreeHash(const SomeHash& hash) {
  if (hash.Type() == SomeHash::S3) {
    const HashS3& s3 = hash.GetHashS3();
    if (s3.md5.IsZero() && !s3.etag.empty()) {
      std::string etag = s3.etag;
      if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
      }
      return etag;
    }
  }
  return hash.ToHexString();
}

// Every item below |folder|, keyed by path, in the lines tree prints.
void Collect(const FolderNode* folder, const std::string& at, std::map<std::string, std::string>* lines,
             uint64_t* folders, uint64_t* files, uint64_t* bytes) {
  for (const FolderNode* child : folder->IterFolders()) {
    const std::string path = at + std::string(child->GetName());
    if (lines != nullptr) (*lines)[path + "/"] = path + "/";
    ++*folders;
    Collect(child, path + "/", lines, folders, files, bytes);
  }
  for (const FileNode* file : folder->IterFiles()) {
    const std::string path = at + std::string(file->GetName());
    if (lines != nullptr) {
      (*lines)[path] =
          std::to_string(file->GetSize()) + "\t" + TreeHash(file->GetHash()) + "\t" + path;
    }
    ++*files;
    *bytes += file->GetSize();
  }
}

FileSystem::Result Tree(s3::RemoteFileSystemS3* fs, bool summary_only) {
  auto root = FolderNode::MakeRoot();
  uint64_t ignored_files = 0, ignored_folders = 0;
  const FileSystem::Result result = fs->GetFullTree(root.get(), &ignored_files, &ignored_folders);
  if (result != FileSystem::Succeeded) return result;
  std::map<std::string, std::string> lines;
  uint64_t folders = 0, files = 0, bytes = 0;
  Collect(root.get(), "", summary_only ? nullptr : &lines, &folders, &files, &bytes);
  for (const auto& [path, line] : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "%llu folders, %llu files, %llu bytes\n",
               static_cast<unsigned long long>(folders), static_cast<unsigned long long>(files),
               static_cast<unsigned long long>(bytes));
  return result;
}

// The properties of the file at |path| (its version included); Conflict
// when there is none.
FileSystem::Result FindFile(s3::RemoteFileSystemS3* fs, const std::string& path,
                            FileSystem::FileProperties* props) {
  auto found = fs->ReadFilePropsImpl(path);
  if (found.HasValue()) {
    *props = found.GetValue();
    return FileSystem::Succeeded;
  }
  if (found.GetError() != FileSystem::ItemMissed) return found.GetError();
  std::fprintf(stderr, "korvo: no file '%s'\n", path.c_str());
  return FileSystem::Conflict;
}

FileSystem::Result Mv(s3::RemoteFileSystemS3* fs, const std::string& from, const std::string& to) {
  const std::string source = Trimmed(from);
  FileSystem::FileProperties props;
  if (const FileSystem::Result found = FindFile(fs, source, &props); found != FileSystem::Succeeded) {
    return found;
  }
  const std::string name = NameOf(source);
  auto root = FolderNode::MakeRoot();
  if (!root->CreateFile(std::string(name), nullptr, props.size, props.hash, props.time, 0, false,
                        false)) {
    return FileSystem::Fatal;
  }
  FileSystem::OverwriteControl control;
  return fs->RenameFileImpl(*root->GetFile(name, false), control, source, control, Trimmed(to),
                            nullptr);
}

// |n| bytes in binary units with one decimal: "512 B", "15.0 MiB".
std::string HumanBytes(uint64_t n) {
  char text[32];
  if (n >= (uint64_t{1} << 30)) {
    std::snprintf(text, sizeof(text), "%.1f GiB", n / double(uint64_t{1} << 30));
  } else if (n >= (1u << 20)) {
    std::snprintf(text, sizeof(text), "%.1f MiB", n / double(1u << 20));
  } else if (n >= 1024) {
    std::snprintf(text, sizeof(text), "%.1f KiB", n / 1024.0);
  } else {
    std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(n));
  }
  return text;
}

// A one-line progress bar on a terminal: percent, bytes, rate, time left,
// after |label| when there is one.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label = std::string())
      : shown_(isatty(STDERR_FILENO) == 1), label_(std::move(label)) {}
  ~ProgressBar() {
    if (drawn_) std::fprintf(stderr, "\n");
  }

  // The transfer's own reports; |total| is the file's size.
  void Report(uint64_t done, uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      start_ = now;
      first_done_ = done;
    }
    if (!shown_ || (now - last_ < std::chrono::milliseconds(200) && done < total)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? (done - first_done_) / seconds : 0;
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    std::string left = "--";
    if (rate > 0) left = std::to_string(static_cast<uint64_t>((total - done) / rate)) + " s";
    std::fprintf(stderr, "\r%s%3d%%  %s / %s  %s/s  %s left   ", label_.c_str(), percent,
                 HumanBytes(done).c_str(), HumanBytes(total).c_str(),
                 HumanBytes(static_cast<uint64_t>(rate)).c_str(), left.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  const bool shown_;
  const std::string label_;
  bool drawn_ = false;
  bool started_ = false;
  uint64_t first_done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// The folder and the name of a local path.
void SplitLocal(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

FileSystem::Result Get(s3::RemoteFileSystemS3* fs, const std::string& remote,
                       const std::string& local) {
  const std::string source = Trimmed(remote);
  FileSystem::FileProperties props;
  if (const FileSystem::Result found = FindFile(fs, source, &props); found != FileSystem::Succeeded) {
    return found;
  }
  // As cp: into a folder, under the object's name.
  std::string target = local;
  struct stat folder_info = {};
  if (target.back() == '/' ||
      (::stat(target.c_str(), &folder_info) == 0 && S_ISDIR(folder_info.st_mode))) {
    if (target.back() != '/') target += '/';
    if (::stat(target.c_str(), &folder_info) != 0 || !S_ISDIR(folder_info.st_mode)) {
      std::fprintf(stderr, "korvo: the folder '%s' does not exist\n", target.c_str());
      return FileSystem::ItemMissed;
    }
    target += NameOf(source);
  }
  std::string folder, local_name;
  SplitLocal(target, &folder, &local_name);
  LocalDiskFileSystem disk(folder);
  disk.Start();
  struct stat info = {};
  const bool exists = ::lstat(target.c_str(), &info) == 0;
  ProgressBar bar;
  const uint64_t total = props.size;
  const SynchronizerBasic::SideResult copied = SynchronizerBasic::SyncFile(
      nullptr, source, fs, &props, local_name, &disk, !exists, FileSystem::OverwriteControl(),
      [&bar, total](int, uint64_t, uint64_t done) { bar.Report(done, total); });
  if (copied.result == FileSystem::Succeeded) bar.Report(total, total);
  return copied.result;
}

// Why a local file cannot be read, for the user and as a result.
struct LocalProblem {
  const char* text;
  FileSystem::Result result;
};
LocalProblem LocalReadProblem(int code) {
  switch (LocalDisk::Classify(code)) {
    case LocalDisk::Error::kInUse:
      return {"locked by another program writing it", FileSystem::Blocked};
    case LocalDisk::Error::kAccessDenied:
    case LocalDisk::Error::kReadOnly:
      return {"permission denied", FileSystem::AccessDenied};
    case LocalDisk::Error::kIsDirectory: return {"is a folder", FileSystem::Conflict};
    case LocalDisk::Error::kNotFound: return {"no such file", FileSystem::ItemMissed};
    case LocalDisk::Error::kBlockedByScanner:
      return {"refused by a virus scanner", FileSystem::VirusInfected};
    default: return {"read error", FileSystem::Failed};
  }
}

// Hashes |path| as S3 does, with the digest of each part of an upload, in
// one read; the file is only read (a read-only file, another reader or a
// running program is no obstacle).
FileSystem::Result HashForUpload(const std::string& path, const std::string& shown,
                                 const std::atomic<bool>* stop,
                                 SomeHash* hash, uint64_t* size,
                                 std::vector<HashBase<16>>* part_digests) {
  // Shared: other readers are welcome, a writer holding its lock is not.
  std::unique_ptr<LocalDisk::File> file;
  const int error = LocalDisk::Default()->Open(path, LocalDisk::OpenMode::kReadShared, &file);
  if (error != 0) {
    const LocalProblem problem = LocalReadProblem(error);
    std::fprintf(stderr, "korvo: %s: cannot be read: %s\n", shown.c_str(), problem.text);
    KLOG(Fail) << "Cannot read \"" << path << "\": " << Platform::Default()->ErrorText(error);
    return problem.result;
  }
  // The bar's total; a file that grows meanwhile is still read to its end.
  LocalDisk::FileInfo info;
  const uint64_t expected = file->Info(&info) == 0 ? info.size : 0;
  ProgressBar bar("hashing ");
  auto calculator = SomeHash::CreateCalculator(SomeHash::S3);
  calculator->Begin();
  s3::PartDigests parts(s3::RemoteFileSystemS3::kPartSize);
  std::vector<uint8_t> buffer(1 << 20);
  *size = 0;
  for (;;) {
    if (stop->load()) {
      KLOG(Info) << "Hashing of \"" << path << "\" stopped.";
      return FileSystem::Stopped;
    }
    size_t got = 0;
    if (const int failed = file->Read(buffer.data(), buffer.size(), &got); failed != 0) {
      std::fprintf(stderr, "korvo: %s: cannot be read: %s\n", shown.c_str(),
                   LocalReadProblem(failed).text);
      KLOG(Fail) << "Cannot read \"" << path << "\": " << Platform::Default()->ErrorText(failed);
      return FileSystem::Failed;
    }
    // The parts' digests on a thread of their own, beside the whole file's:
    // two MD5s of the same bytes take the time of one.
    std::future<void> parts_fed;
    try {
      parts_fed = std::async(std::launch::async,
                             [&parts, &buffer, got] { parts.Feed(buffer.data(), got); });
    } catch (const std::system_error&) {
      parts.Feed(buffer.data(), got);  // No thread to be had: here, then.
    }
    calculator->Feed(buffer.data(), got);
    if (parts_fed.valid()) parts_fed.wait();
    *size += got;
    bar.Report(*size, std::max(expected, *size));
    if (got < buffer.size()) break;
  }
  *hash = calculator->Finish();
  *part_digests = parts.Finish();
  return FileSystem::Succeeded;
}

FileSystem::Result Put(s3::RemoteFileSystemS3* fs, const std::string& local,
                       const std::string& remote, const std::atomic<bool>* stop_hashing) {
  std::string folder, local_name;
  SplitLocal(local, &folder, &local_name);
  SomeHash hash;
  uint64_t size = 0;
  std::vector<HashBase<16>> part_digests;
  const FileSystem::Result hashed =
      HashForUpload(LocalFileSystemUtils::ToNativeAbsolutePath(local), local, stop_hashing, &hash,
                    &size, &part_digests);
  if (hashed != FileSystem::Succeeded) return hashed;
  // As cp: into a folder (REMOTE ends in "/" or a listing shows it as one),
  // under the file's name.
  std::string object = Trimmed(remote);
  bool into_folder = object.empty() || remote.back() == '/';
  if (!into_folder) {
    bool is_folder = false, is_file = false;
    const FileSystem::Result kind = ItemKind(fs, object, &is_folder, &is_file);
    if (kind != FileSystem::Succeeded) return kind;
    into_folder = is_folder;
  }
  if (into_folder) object = object.empty() ? local_name : object + "/" + local_name;
  LocalDiskFileSystem disk(folder);
  disk.Start();
  auto on_disk = disk.ReadFilePropsImpl(local_name);
  if (!on_disk.HasValue()) return on_disk.GetError();
  FileSystem::FileProperties props(hash, 0, size, on_disk.GetValue().time, false);
  fs->SetUploadPartDigests(std::move(part_digests));
  ProgressBar bar;
  bool first = true;
  const SynchronizerBasic::SideResult copied = SynchronizerBasic::SyncFile(
      nullptr, local_name, &disk, &props, object, fs, true,
      FileSystem::OverwriteControl(), [&](int, uint64_t delta, uint64_t done) {
        if (first && delta == 0 && done > 0) {
          std::fprintf(stderr, "korvo: resuming at byte %llu of %llu (%s of %s)\n",
                       static_cast<unsigned long long>(done), static_cast<unsigned long long>(size),
                       HumanBytes(done).c_str(), HumanBytes(size).c_str());
        }
        first = false;
        bar.Report(done, size);
      });
  if (copied.result == FileSystem::Succeeded) {
    bar.Report(size, size);
    return copied.result;
  }
  if (copied.result == FileSystem::Conflict) {
    // The file changed while it was read: what was sent is of no version
    // worth resuming.
    std::fprintf(stderr, "korvo: '%s' changed while it was uploaded\n", local.c_str());
    fs->DiscardInterruptedUpload();
    return copied.result;
  }
  // What was sent of a multipart upload stays for the next run.
  fs->SetFileHashToResumeInterruptedUpload(hash);
  return copied.result;
}

FileSystem::Result Rm(s3::RemoteFileSystemS3* fs, const std::string& path) {
  if (!path.empty() && path.back() == '/') return fs->DeleteFolderImpl(Trimmed(path));
  // A DELETE of a key that is a folder's name deletes nothing and answers
  // success: a folder is told apart first.
  const std::string item = Trimmed(path);
  bool folder = false, file = false;
  const FileSystem::Result listed = ItemKind(fs, item, &folder, &file);
  if (listed != FileSystem::Succeeded) return listed;
  if (folder && !file) {
    std::fprintf(stderr, "korvo: '%s' is a folder (give '%s/' to remove it when it is empty)\n",
                 item.c_str(), item.c_str());
    return FileSystem::Failed;
  }
  FileSystem::OverwriteControl control;
  return fs->DeleteFileImpl(control, item);
}

FileSystem::Result Run(s3::RemoteFileSystemS3* fs, const std::string& verb,
                       const std::vector<std::string>& paths, bool summary, bool human,
                       const std::atomic<bool>* stop_hashing) {
  if (verb == "get") return Get(fs, paths[0], paths[1]);
  if (verb == "put") return Put(fs, paths[0], paths[1], stop_hashing);
  if (verb == "check") return fs->CheckConnection();
  if (verb == "ls") return Ls(fs, paths.empty() ? std::string() : paths[0], human);
  if (verb == "tree") return Tree(fs, summary);
  if (verb == "mkdir") {
    FileSystem::FolderProperties props;
    return fs->CreateFolderImpl(Trimmed(paths[0]), &props);
  }
  if (verb == "rm") return Rm(fs, paths[0]);
  if (verb == "mv") return Mv(fs, paths[0], paths[1]);
  std::string link;
  const FileSystem::Result result = fs->GetPublicLink(paths[0], &link);
  if (result == FileSystem::Succeeded) std::printf("%s\n", link.c_str());
  return result;
}

}  // namespace

int RunS3(const std::vector<std::string>& args) {
  if (!args.empty() && KnownVerb("s3", args[0])) g_verb = args[0];
  if (AsksForHelp(args)) return Help("s3", g_verb);
  if (args.empty()) return Usage("s3 needs a verb");
  const std::string& verb = args[0];
  const Verb* known = nullptr;
  for (const Verb& candidate : kVerbs) {
    if (verb == candidate.name) known = &candidate;
  }
  if (known == nullptr) return Usage("unknown s3 verb '" + verb + "'");
  NetworkOptions network;
  bool summary = false;
  bool human = false;
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string error;
    if (network.Take(args, &i, &error)) {
      if (!error.empty()) return Usage(error);
      continue;
    }
    if (args[i] == "--summary" && verb == "tree") {
      summary = true;
      continue;
    }
    if (args[i] == "-h" && verb == "ls") {
      human = true;
      continue;
    }
    if (args[i].size() > 1 && args[i][0] == '-') return Usage("unknown option '" + args[i] + "'");
    positional.push_back(args[i]);
  }
  if (const std::string error = network.Check(); !error.empty()) return Usage(error);
  if (positional.empty()) return Usage("s3 " + verb + " needs an ACCOUNT");
  const std::vector<std::string> paths(positional.begin() + 1, positional.end());
  if (paths.size() < known->min_paths || paths.size() > known->max_paths) {
    return Usage("wrong number of paths for s3 " + verb);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // The local side of get and put is a file name as the shell gives it.
    const bool local = (verb == "get" && i == 1) || (verb == "put" && i == 0);
    // The remote side of put may be the root: the file goes into it.
    const bool folder_ok = verb == "ls" || (verb == "put" && i == 1);
    if (local ? paths[i].empty() : Trimmed(paths[i]).empty() && !folder_ok) {
      return Usage("an empty PATH names no item");
    }
    if (!local) {
      // Nothing outside the account's root is reachable from here.
      if (const std::string bad = BadSegment(paths[i]); !bad.empty()) {
        return Usage("the PATH '" + paths[i] + "' holds " + bad +
                     "; paths are relative to the account's root");
      }
    }
  }

  S3Account account;
  if (const int failed = LoadS3Account(positional[0], &account); failed != 0) {
    // The cause is said; the last line is still the run's result.
    return failed == 2 ? failed : Report(FileSystem::Failed);
  }
  if (const int failed = network.StartEngine(); failed != 0) return failed;
  FileSystem::Result result = FileSystem::Failed;
  {
    auto processors = std::make_shared<URLProcessorFactoryImpl>("korvo", "");
    processors->SetAuthInfo(account.credential);
    std::unique_ptr<s3::RemoteFileSystemFactoryS3> factory =
        s3::NewRemoteFileSystemFactoryS3(account.service, account.root);
    // Interrupted uploads of the account outlive the run.
    if (verb == "put") OpenUploadJournal(positional[0], account, factory->GetS3SharedData().get());
    std::unique_ptr<s3::RemoteFileSystemS3> fs = factory->CreateS3();
    if (!fs->Connect(processors)) {
      result = FileSystem::Fatal;
    } else {
      std::atomic<bool> stop_hashing{false};
      StopOnSignal stop_on_signal([&fs, &stop_hashing] {
        stop_hashing = true;
        fs->Stop();
      });
      result = Run(fs.get(), verb, paths, summary, human, &stop_hashing);
      if (result != FileSystem::Succeeded && fs->GetKeyError() != 0) {
        std::fprintf(stderr, "korvo: %s\n", fs->GetLastErrorDescription().toUtf8().constData());
      }
    }
    fs->Disconnect();
  }
  // The transfer's writer ran requests on a pool thread: it ends here, while
  // the engine is still up, so that what TLS keeps per thread goes with it.
  QThreadPool::globalInstance()->waitForDone();
  URLProcessor::GlobalClose();
  return Report(result);
}

}  // namespace korvo
