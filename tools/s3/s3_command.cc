// korvo s3: the S3 file system of an account kept by `korvo account`.

#include <sys/stat.h>

#include <QDateTime>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auth/auth_cookie_s3.h"
#include "core/hash/hashes.h"
#include "core/local/local_file_system_utils.h"
#include "core/net/url_processor.h"
#include "core/net/url_processor_impl.h"
#include "core/tree/file_tree.h"
#include "services/s3/remote_file_system_factory_s3.h"
#include "services/s3/remote_file_system_s3.h"
#include "tools/accounts.h"
#include "tools/commands.h"
#include "tools/network_options.h"
#include "tools/s3/s3_causes.h"
#include "tools/s3/s3_folders.h"
#include "tools/s3/s3_transfer.h"
#include "tools/s3/upload_journals.h"
#include "tools/usage.h"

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
        Cause("'" + folder + "' is a file, not a folder");
        return FileSystem::Conflict;
      }
      Cause("the folder '" + folder + "' does not exist");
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

FileSystem::Result Get(s3::RemoteFileSystemS3* fs, const std::string& remote,
                       const std::string& local) {
  const std::string source = Trimmed(remote);
  FileSystem::FileProperties props;
  if (const FileSystem::Result found = FindFile(fs, source, &props); found != FileSystem::Succeeded) {
    return found;
  }
  if (local == "-") return GetToStdout(fs, source, props);
  // As cp: into a folder, under the object's name.
  std::string target = local;
  struct stat folder_info = {};
  if (target.back() == '/' ||
      (::stat(target.c_str(), &folder_info) == 0 && S_ISDIR(folder_info.st_mode))) {
    if (target.back() != '/') target += '/';
    if (::stat(target.c_str(), &folder_info) != 0 || !S_ISDIR(folder_info.st_mode)) {
      Cause("the folder '" + target + "' does not exist");
      return FileSystem::ItemMissed;
    }
    target += NameOf(source);
  }
  return Download(fs, source, props, target, std::string());
}

FileSystem::Result Put(s3::RemoteFileSystemS3* fs, const std::string& local,
                       const std::string& remote, const std::atomic<bool>* stop_hashing,
                       int transfers) {
  // A file that cannot be read is said before the server is asked anything.
  if (const FileSystem::Result readable =
          CheckReadable(LocalFileSystemUtils::ToNativeAbsolutePath(local), local);
      readable != FileSystem::Succeeded) {
    return readable;
  }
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
  std::string folder, local_name;
  SplitLocal(local, &folder, &local_name);
  if (into_folder) object = object.empty() ? local_name : object + "/" + local_name;
  return HashAndUpload(fs, local, local, object, stop_hashing, transfers, std::string());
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
    Cause("'" + item + "' is a folder (give '" + item + "/' to remove it when it is empty)");
    return FileSystem::Failed;
  }
  FileSystem::OverwriteControl control;
  return fs->DeleteFileImpl(control, item);
}

FileSystem::Result Run(s3::RemoteFileSystemS3* fs, const std::string& verb,
                       const std::vector<std::string>& paths, bool summary, bool human,
                       const std::atomic<bool>* stop_hashing, int transfers) {
  if (verb == "get") return Get(fs, paths[0], paths[1]);
  if (verb == "put") return Put(fs, paths[0], paths[1], stop_hashing, transfers);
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
  bool recursive = false;
  bool dry_run = false;
  // Parts of one upload in flight at once.
  uint64_t transfers = 4;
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
    if (args[i] == "-r" && (verb == "put" || verb == "get" || verb == "rm")) {
      recursive = true;
      continue;
    }
    if (args[i] == "--transfers" && (verb == "put" || verb == "get")) {
      if (i + 1 >= args.size() || !ParseUnsigned(args[i + 1], 64, &transfers) || transfers == 0) {
        return Usage("--transfers takes a number from 1 to 64");
      }
      ++i;
      continue;
    }
    if (args[i] == "--dry-run" && (verb == "put" || verb == "get" || verb == "rm")) {
      dry_run = true;
      continue;
    }
    if (args[i].size() > 1 && args[i][0] == '-') return Usage("unknown option '" + args[i] + "'");
    positional.push_back(args[i]);
  }
  if (const std::string error = network.Check(); !error.empty()) return Usage(error);
  if (dry_run && !recursive) return Usage("--dry-run goes with -r");
  if (positional.empty()) return Usage("s3 " + verb + " needs an ACCOUNT");
  const std::vector<std::string> paths(positional.begin() + 1, positional.end());
  if (paths.size() < known->min_paths || paths.size() > known->max_paths) {
    return Usage("wrong number of paths for s3 " + verb);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // The local side of get and put is a file name as the shell gives it.
    const bool local = (verb == "get" && i == 1) || (verb == "put" && i == 0);
    // The remote side of put may be the root: the file goes into it; so
    // may the folder a folder is copied to or from.
    const bool folder_ok =
        verb == "ls" || (verb == "put" && i == 1) || (recursive && verb == "get" && i == 0);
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

  // The remote folder of a folder run.
  const std::string remote_folder =
      recursive ? Trimmed(paths[verb == "put" ? 1 : 0]) : std::string();
  if (recursive && verb == "rm" && remote_folder.empty()) {
    return Usage("rm -r removes a folder below the root, not the root itself");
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
    // A folder run lists its folder through a file system rooted there.
    std::unique_ptr<s3::RemoteFileSystemFactoryS3> below_factory;
    std::unique_ptr<s3::RemoteFileSystemS3> below;
    if (recursive) {
      const std::string root = Trimmed(account.root);
      below_factory = s3::NewRemoteFileSystemFactoryS3(
          account.service, root.empty()            ? remote_folder
                           : remote_folder.empty() ? root
                                                   : root + "/" + remote_folder);
      below = below_factory->CreateS3();
    }
    // More file systems of the account, for files that go at once.
    std::mutex more_mutex;
    std::vector<std::unique_ptr<s3::RemoteFileSystemS3>> more;
    std::atomic<bool> stop{false};
    const auto more_fs = [&]() -> s3::RemoteFileSystemS3* {
      std::unique_ptr<s3::RemoteFileSystemS3> another = factory->CreateS3();
      if (!another->Connect(processors)) return nullptr;
      if (verb == "get") another->SetReadTransfers(static_cast<int>(transfers));
      std::lock_guard<std::mutex> lock(more_mutex);
      if (stop) another->Stop();
      more.push_back(std::move(another));
      return more.back().get();
    };
    if (!fs->Connect(processors) || (below && !below->Connect(processors))) {
      result = FileSystem::Fatal;
      Cause("the account's credentials cannot be used (the log has the details)");
    } else {
      StopOnSignal stop_on_signal([&] {
        std::lock_guard<std::mutex> lock(more_mutex);
        stop = true;
        fs->Stop();
        if (below) below->Stop();
        for (const auto& another : more) another->Stop();
      });
      fs->ClearLastError();
      // Large objects come in ranges fetched at once.
      if (verb == "get") fs->SetReadTransfers(static_cast<int>(transfers));
      S3Context context{account.credential->Domain(), account.credential->Bucket(), verb,
                        paths.empty() ? std::string() : Trimmed(paths[verb == "put" ? 1 : 0])};
      if (recursive) {
        FolderRun run{fs.get(),
                      below.get(),
                      remote_folder,
                      dry_run,
                      &stop,
                      context,
                      static_cast<int>(transfers),
                      more_fs};
        if (verb == "put") result = PutFolder(run, paths[0]);
        if (verb == "get") result = GetFolder(run, paths[1]);
        if (verb == "rm") result = RmFolder(run);
      } else {
        result = Run(fs.get(), verb, paths, summary, human, &stop, static_cast<int>(transfers));
      }
      if (result != FileSystem::Succeeded) {
        std::string cause =
            DescribeS3Failure(fs->GetLastError(), fs->GetKeyError(), result, context);
        if (StdoutBytes() > 0) {
          cause +=
              " (after " + std::to_string(StdoutBytes()) + " bytes had gone to standard output)";
        }
        Cause(cause);
      }
    }
    if (below) below->Disconnect();
    for (const auto& another : more) another->Disconnect();
    fs->Disconnect();
  }
  // The transfer's writer ran requests on a pool thread: it ends here, while
  // the engine is still up, so that what TLS keeps per thread goes with it.
  QThreadPool::globalInstance()->waitForDone();
  URLProcessor::GlobalClose();
  return Report(result);
}

}  // namespace korvo
