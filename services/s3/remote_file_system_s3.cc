#include "services/s3/remote_file_system_s3.h"

#include <QCoreApplication>
#include <cctype>
#include <utility>

#include "core/auth/auth_cookie_s3.h"
#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/log_masking.h"
#include "core/net/url_processor.h"
#include "core/text/cloud_utils.h"
#include "core/tree/file_tree.h"

namespace s3 {
namespace {

// A page holds at most 1000 keys of at most 1024 bytes: far below this.
constexpr size_t kMaxPageSize = size_t{16} << 20;
constexpr unsigned int kReadPiece = 4096;

std::string StripSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// The form a copy condition names the object's version in.
std::string ETagOf(const SomeHash& hash) {
  if (hash.Type() != SomeHash::S3) return std::string();
  const HashS3& s3 = hash.GetHashS3();
  if (!s3.md5.IsZero()) {
    // ETags carry the digest in lower case.
    std::string hex = s3.md5.ToHexString();
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "\"" + hex + "\"";
  }
  return s3.etag;
}

}  // namespace

RemoteFileSystemS3::RemoteFileSystemS3(CloudServiceId service,
                                       std::shared_ptr<RemoteFileSystemS3SharedData> shared,
                                       const std::string& root_path)
    : RemoteFileSystemNoChangesSupport(shared, root_path),
      service_(service),
      shared_(std::move(shared)),
      root_key_(StripSlashes(root_path)) {}

RemoteFileSystemS3::~RemoteFileSystemS3() { Disconnect(); }

// ------------------------------------------------------------------ connection

bool RemoteFileSystemS3::Connect(std::shared_ptr<URLProcessorFactory> factory) {
  factory_ = std::move(factory);
  std::shared_ptr<URLProcessor> processor = factory_ ? factory_->CreateUrlProcessor(true) : nullptr;
  {
    std::lock_guard<std::mutex> lock(processor_mutex_);
    processor_ = processor;
  }
  response_headers_.clear();
  if (!processor || !processor->Open(&response_headers_)) {
    KLOG(Fatal) << "Failed to open http client";
    return false;
  }
  const auto* credentials = dynamic_cast<const AuthCookieS3*>(processor->GetAuthInfo());
  const auto drop = [this, &processor] {
    processor->Close();
    std::lock_guard<std::mutex> lock(processor_mutex_);
    processor_.reset();
  };
  if (credentials == nullptr) {
    drop();
    KLOG(Fatal) << "S3 cookie not set";
    return false;
  }
  domain_ = credentials->Domain();
  if (domain_.empty()) {
    drop();
    KLOG(Fatal) << "S3 host is empty";
    return false;
  }
  bucket_ = credentials->Bucket();
  if (bucket_.empty()) {
    KLOG(Fatal) << "Bucket host is empty";
    return false;
  }
  transfer_state_ = kIdle;
  key_error_ = kNoKeyError;
  return true;
}

void RemoteFileSystemS3::Disconnect() {
  std::shared_ptr<URLProcessor> processor;
  {
    std::lock_guard<std::mutex> lock(processor_mutex_);
    processor = processor_;
  }
  if (processor) processor->Close();
  transfer_state_ = kClosed;
  response_headers_.clear();
}

void RemoteFileSystemS3::Start() {
  std::shared_ptr<URLProcessor> processor;
  {
    std::lock_guard<std::mutex> lock(processor_mutex_);
    processor = processor_;
  }
  if (processor) processor->Start();
  transfer_state_ = kIdle;
}

void RemoteFileSystemS3::Stop() {
  std::shared_ptr<URLProcessor> processor;
  {
    std::lock_guard<std::mutex> lock(processor_mutex_);
    processor = processor_;
  }
  if (processor) processor->Stop();
}

// --------------------------------------------------------------------- helpers

DispatcherUrl RemoteFileSystemS3::BuildObjectUrl(const std::string& key, const std::string& query,
                                                 bool with_root) const {
  std::string url = "https://" + domain_ + "/" + bucket_ + "/";
  if (with_root && !root_key_.empty()) {
    utils::PercentEncode(root_key_, &url, /*encode_slash=*/false);
    url += '/';
  }
  utils::PercentEncode(key, &url, /*encode_slash=*/false);
  if (!query.empty()) url += "?" + query;
  return DispatcherUrl::FromString(url);
}

bool RemoteFileSystemS3::CheckResponse(url_processor::Result result, int status, Result* out) {
  SetFailReason(result, -1);
  TallyLogger::instance().SendIfNetworkError(result, "remote", status, "");
  if (result == URLProcessor::STOPPED) {
    KLOG(Info) << "Stopped.";
    // A stop asked for is not a failure of the service.
    *out = Stopped;
    return true;
  }
  if (result == URLProcessor::FORBIDDEN) {
    if (status != 403) KLOG(Fatal) << "Invalid response code: " << status;
    *out = AuthorizationInvalid;
    return true;
  }
  if (result == URLProcessor::NOT_FOUND || status == 404 || status == 412 || status == 416) {
    KLOG(Special) << "Detected conflict.";
    *out = Conflict;
    return true;
  }
  if (result == URLProcessor::SUCCEEDED || result == URLProcessor::CREATED) {
    *out = Succeeded;
    return false;
  }
  KLOG(Fail) << "Not succeeded, result: " << result;
  *out = Failed;
  return true;
}

std::string RemoteFileSystemS3::RemoteKey(const std::string& path) {
  std::string key = path;
  while (!key.empty() && key.front() == '/') key.erase(0, 1);
  MapPathToRemote(&key);
  return key;
}

QString RemoteFileSystemS3::GetLastErrorDescription() const {
  switch (key_error_.load()) {
    case kNonEmptyFolderMarker:
      return QCoreApplication::translate("RemoteFileSystemS3",
                                         "Не пустой элемент со слешом в конце");
    case kDoubleSlash:
      return QCoreApplication::translate("RemoteFileSystemS3", "Двой слеш в названии");
    case kFileKeyEndsWithSlash:
      return QCoreApplication::translate("RemoteFileSystemS3", "Слеш в конце названия файла");
    case kPrefixWithoutSlash:
      return QCoreApplication::translate("RemoteFileSystemS3",
                                         "Нет слеша в конце названия папки");
    case kInvalidObject:
      return QCoreApplication::translate("RemoteFileSystemS3", "Неверный ключ");
    default:
      KLOG(Fatal) << "Invalid state of errors";
      return QString();
  }
}

FileSystem::Result RemoteFileSystemS3::GetQuota(uint64_t* used, uint64_t* total) {
  *used = 0;
  *total = 0x100000;
  return Succeeded;
}

// --------------------------------------------------------------------- listing

FileSystem::Result RemoteFileSystemS3::ListObjectsPage(const std::string& url,
                                                       const ContentsCallback& on_contents,
                                                       const PrefixCallback& on_prefix,
                                                       std::string* token) {
  std::string full = url;
  if (!token->empty()) {
    full += "&continuation-token=";
    utils::PercentEncode(*token, &full, /*encode_slash=*/true);
  }
  processor_->Get(DispatcherUrl::FromString(full), true, true, URLProcessor::Range(), false, {});
  std::string answer;
  const InputStream::Result read = processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  const url_processor::Result result = processor_->Finish();
  const int status = processor_->LastResponseCode();
  Result out = Failed;
  if (CheckResponse(result, status, &out)) {
    KLOG(Fail) << "Should exit on fail, result: " << result
               << ", response: " << log_masking::CapForLog(answer);
    return out;
  }
  if (read == InputStream::kTooLarge) return Failed;  // Logged by the read.
  if (answer.empty()) {
    KLOG(Fail) << "Response for folder content is empty .";
    return Failed;
  }
  const std::string sent = *token;
  const Result parsed = ParseListObjectsPage(answer, on_contents, on_prefix, token);
  if (parsed == Succeeded && !token->empty() && *token == sent) {
    // The same page again would follow: a listing that never ends.
    KLOG(Fail) << "The continuation token did not change, listing stopped.";
    return Failed;
  }
  return parsed;
}

FileSystem::Result RemoteFileSystemS3::ListObjects(const std::string& prefix, bool one_level,
                                                   const ContentsCallback& on_contents,
                                                   const PrefixCallback& on_prefix) {
  if (!processor_ || transfer_state_ == kClosed) {
    KLOG(Fatal) << "Not connected.";
    return Fatal;
  }
  std::string url = "https://" + domain_ + "/" + bucket_ + "?";
  std::string_view trimmed = prefix;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  if (!trimmed.empty()) {
    std::string with_slash(trimmed);
    if (with_slash.back() != '/') with_slash += '/';
    url += "prefix=";
    utils::PercentEncode(with_slash, &url, /*encode_slash=*/true);
    url += '&';
  }
  if (one_level) url += "delimiter=%2F&";
  url += "list-type=2&max-keys=1000";

  std::string token;
  Result result = ListObjectsPage(url, on_contents, on_prefix, &token);
  if (result != Succeeded) {
    KLOG(Fail) << "Failed to get first list of bucket, result: " << result;
    return result;
  }
  while (!token.empty()) {
    std::string next = token;
    token.clear();
    result = ListObjectsPage(url, on_contents, on_prefix, &next);
    if (result != Succeeded) {
      KLOG(Fail) << "Failed to get first list of bucket, result: " << result;
      return result;
    }
    token = next;
  }
  return Succeeded;
}

bool RemoteFileSystemS3::CheckObject(const S3ObjectInfo& info) {
  if (!info.IsValid()) {
    key_error_ = kInvalidObject;
    KLOG(Fatal) << "Invalid S3 node, info: " << info.ToString();
    return false;
  }
  if (info.key.find("//") != std::string::npos) {
    key_error_ = kDoubleSlash;
    KLOG(Fatal) << "Invalid S3 node, double slash in key: " << info.key;
    return false;
  }
  return true;
}

FileSystem::Result RemoteFileSystemS3::GetFolderListing(const std::string& path,
                                                        FolderListing* listing) {
  // The root path applies to every path; the path is in local form.
  std::string relative = path;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  MapPathToRemote(&relative);
  std::string prefix = root_key_;
  if (!relative.empty()) prefix = prefix.empty() ? relative : prefix + "/" + relative;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  const std::string listed = prefix.empty() ? "/" : prefix;
  const size_t cut = prefix.size();

  const auto on_contents = [&](ListXmlReader* reader) {
    const S3ObjectInfo info = ReadObjectInfo(reader);
    if (reader->HasError() || !CheckObject(info)) return false;
    const std::string& key = info.key;
    if (key == listed) return true;  // The folder's own marker.
    if (EndsWithSlash(key)) {
      key_error_ = kFileKeyEndsWithSlash;
      KLOG(Fatal) << "Received file key ending with slash: " << key;
      return false;
    }
    std::string name = key.substr(std::min(cut, key.size()));
    UnmapPathToLocal(&name);
    listing->files.emplace_back(std::move(name), info.Properties());
    return true;
  };
  const auto on_prefix = [&](const std::string& prefix_key) {
    if (prefix_key.empty() || prefix_key.back() != '/') {
      key_error_ = kPrefixWithoutSlash;
      KLOG(Fatal) << "Received invalid prefix: " << prefix_key;
      return false;
    }
    std::string name = prefix_key.substr(0, prefix_key.size() - 1);
    if (name.find("//") != std::string::npos) {
      key_error_ = kDoubleSlash;
      KLOG(Fatal) << "Received invalid prefix: " << prefix_key;
      return false;
    }
    name.erase(0, std::min(cut, name.size()));
    UnmapPathToLocal(&name);
    listing->folders.push_back(std::move(name));
    return true;
  };
  return ListObjects(prefix, /*one_level=*/true, on_contents, on_prefix);
}

bool RemoteFileSystemS3::AddObjectToTree(FolderNode* root, const S3ObjectInfo& info) {
  const std::string& key = info.key;
  std::string_view path = key;
  const bool marker = EndsWithSlash(key);
  if (marker) path.remove_suffix(1);
  // The root path is the tree's root: strip it, then the slashes that lead.
  if (!root_key_.empty()) {
    if (path.size() >= root_key_.size() && path.compare(0, root_key_.size(), root_key_) == 0 &&
        (path.size() == root_key_.size() || path[root_key_.size()] == '/')) {
      path.remove_prefix(root_key_.size());
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  if (path.empty()) return true;  // The root's own marker.
  std::string local(path);
  UnmapPathToLocal(&local);

  // The deepest folder that is already there, then the missing ones below.
  const size_t last_slash = local.rfind('/');
  std::string_view parent =
      last_slash == std::string::npos ? std::string_view() : std::string_view(local).substr(0, last_slash);
  const std::string_view name =
      last_slash == std::string::npos ? std::string_view(local) : std::string_view(local).substr(last_slash + 1);
  FolderNode* folder = root;
  std::string_view missing = parent;
  if (!parent.empty()) {
    std::string_view rest;
    folder = root->TraversePathToLastExistingDir(parent, &rest, /*case_insensitive=*/false);
    if (folder == nullptr) {
      KLOG(Fatal) << "Failed to find prev slash";
      return false;
    }
    missing = rest;
  }
  while (!missing.empty()) {
    const size_t slash = missing.find('/');
    const std::string_view component = missing.substr(0, slash);
    missing = slash == std::string_view::npos ? std::string_view() : missing.substr(slash + 1);
    ChildIter<FolderNode> created;
    if (FolderNode* existing = folder->GetFolder(component, false)) {
      folder = existing;
      continue;
    }
    if (!folder->CreateFolder(std::string(component), &created, 0, 0, false, false)) {
      KLOG(Fatal) << "Failed to create folder: " << component << ", full key: " << key;
      return false;
    }
    folder = &*created;
  }

  if (marker) {
    if (info.size > 0) {
      key_error_ = kNonEmptyFolderMarker;
      KLOG(Fatal) << "Folder marker is not empty, key: " << key;
      return false;
    }
    // A folder that keys below it implied is already there.
    if (folder->GetFolder(name, false) != nullptr) return true;
    if (!folder->CreateFolder(std::string(name), nullptr, 0, 0, false, false)) {
      KLOG(Fatal) << "Failed to create folder: " << name << ", full key: " << key;
      return false;
    }
    return true;
  }
  const FileSystem::FileProperties props = info.Properties();
  if (!folder->CreateFile(std::string(name), nullptr, props.size, props.hash, props.time, 0, false,
                          false)) {
    KLOG(Fatal) << "Failed to create file: " << name << ", full key: " << key;
    return false;
  }
  return true;
}

FileSystem::Result RemoteFileSystemS3::GetFullTree(FolderNode* root, uint64_t* files,
                                                   uint64_t* folders) {
  *files = 0;
  *folders = 0;
  const auto on_contents = [&](ListXmlReader* reader) {
    const S3ObjectInfo info = ReadObjectInfo(reader);
    return !reader->HasError() && CheckObject(info) && AddObjectToTree(root, info);
  };
  return ListObjects(root_key_, /*one_level=*/false, on_contents, PrefixCallback());
}

FileSystem::Result RemoteFileSystemS3::CheckConnection() {
  KLOG(Info) << "Checking connection by getting root folder listing...";
  FolderListing listing;
  return GetFolderListing(std::string(), &listing);
}

// ----------------------------------------------------------------------- items

FileSystem::Result RemoteFileSystemS3::CreateFolderImpl(const std::string& path,
                                                         FolderProperties* properties) {
  if (!processor_ || transfer_state_ == kClosed) {
    KLOG(Fatal) << "Not connected.";
    return Fatal;
  }
  std::string key = path.empty() || path.front() == '/' ? std::string() : path;
  MapPathToRemote(&key);
  key += '/';
  processor_->Put(BuildObjectUrl(key), 0, true, {}, nullptr);
  const url_processor::Result result = processor_->Finish();
  const int status = processor_->LastResponseCode();
  Result out = Failed;
  if (CheckResponse(result, status, &out)) {
    KLOG(Fail) << "Should exit on fail, result: " << result;
    return out;
  }
  ++shared_->completed_uploads;
  if (status == 200) {
    KLOG(Info) << "Succeeded create folder: \"" << key << "\".";
    return Succeeded;
  }
  KLOG(Fail) << "Failed create folder, response code: " << status;
  return Failed;
}

FileSystem::Result RemoteFileSystemS3::DeleteKey(const std::string& key) {
  if (!processor_ || transfer_state_ == kClosed) {
    KLOG(Fatal) << "Not connected.";
    return Fatal;
  }
  KLOG(Info) << "Deleting remote item \"" << key << "\"...";
  processor_->Delete(BuildObjectUrl(key), {}, true, true);
  std::string answer;
  processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  const url_processor::Result result = processor_->Finish();
  const int status = processor_->LastResponseCode();
  if (result == URLProcessor::NO_CONTENT && status == 204) {
    ++shared_->completed_deletions;
    KLOG(Info) << "Item \"" << key << "\" was deleted succeeded.";
    return Succeeded;
  }
  Result out = Failed;
  if (CheckResponse(result, status, &out)) {
    KLOG(Fail) << "Should exit on fail, result: " << result;
    return out;
  }
  // Another successful answer: the object is gone all the same.
  KLOG(Fail) << "Failed to delete item \"" << key << "\".";
  return Succeeded;
}

FileSystem::Result RemoteFileSystemS3::DeleteFileImpl(const OverwriteControl& control,
                                                      const std::string& path) {
  return DeleteKey(RemoteKey(path));
}

FileSystem::Result RemoteFileSystemS3::DeleteFolderImpl(const FolderNode& folder,
                                                        const std::string& path) {
  if (folder.FileCount() != 0 || folder.FolderCount() != 0) {
    KLOG(Fatal) << "Folder not empty, name: " << path;
    return Fatal;
  }
  return DeleteFolderMarker(path);
}

FileSystem::Result RemoteFileSystemS3::DeleteFolderImpl(const std::string& path) {
  FolderListing listing;
  const Result listed = GetFolderListing(path, &listing);
  if (listed != Succeeded) return listed;
  if (!listing.files.empty() || !listing.folders.empty()) {
    KLOG(Fatal) << "Folder not empty, name: " << path;
    return Fatal;
  }
  return DeleteFolderMarker(path);
}

FileSystem::Result RemoteFileSystemS3::DeleteFolderMarker(const std::string& path) {
  std::string key = RemoteKey(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  if (key.empty()) {
    KLOG(Fatal) << "Folder name is empty.";
    return Fatal;
  }
  return DeleteKey(key + "/");
}

FileSystem::Result RemoteFileSystemS3::MoveFileImpl(const FileNode& file,
                                                    const OverwriteControl& from,
                                                    const std::string& from_path,
                                                    const OverwriteControl& to,
                                                    const std::string& to_path) {
  if (!processor_ || transfer_state_ == kClosed) {
    KLOG(Fatal) << "Not connected.";
    return Fatal;
  }
  KLOG(Info) << "Renaming remote \"" << from_path << "\" to \"" << to_path << "\"...";
  const std::string source = RemoteKey(from_path);
  const std::string target = RemoteKey(to_path);
  URLProcessor::Headers headers;
  const std::string etag = ETagOf(file.GetHash());
  if (!etag.empty()) {
    headers.push_back("x-amz-copy-source-if-match:" + etag);
  } else {
    KLOG(Fail) << "Why etag is empty?";
  }
  // The source is the object's whole key, root path included, like the
  // target's address.
  std::string copy_source = "x-amz-copy-source: /" + bucket_ + "/";
  utils::PercentEncode(root_key_.empty() ? source : root_key_ + "/" + source, &copy_source,
                       /*encode_slash=*/true);
  headers.push_back(std::move(copy_source));
  processor_->PutWithReply(BuildObjectUrl(target), std::string_view(), true, std::string(),
                           headers);
  std::string answer;
  const InputStream::Result read = processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  const url_processor::Result result = processor_->Finish();
  const int status = processor_->LastResponseCode();
  if (result == URLProcessor::STOPPED || read == InputStream::kStopped) return Stopped;
  // A copy can fail after its 200 has gone out: the body is then an Error
  // document instead of the copy's result.
  if (result == URLProcessor::SUCCEEDED && read == InputStream::kEnd && !answer.empty() &&
      answer.find("<Error>") == std::string::npos) {
    return DeleteKey(source);
  }
  Result out = Failed;
  CheckResponse(result, status, &out);
  if (out == Succeeded) out = Failed;
  KLOG(Fail) << "Should exit, result: " << result
             << "Response content: " << log_masking::CapForLog(answer);
  return out;
}

FileSystem::Result RemoteFileSystemS3::MoveFolderImpl(const std::string& from_path,
                                                      const std::string& to_path) {
  KLOG(Fatal) << "Ramaning for folders is not implemented in S3";
  return Fatal;
}

FileSystem::Result RemoteFileSystemS3::GetPublicLink(const std::string& path, std::string* link) {
  if (EndsWithSlash(path)) {
    TallyLogger::instance().SendMetric("not_impl_s3_pub_folder", 1, "");
    KLOG(Special) << "Can't create public link for folder \"" << path << "\".";
    return Fatal;
  }
  if (!processor_ || transfer_state_ == kClosed) {
    KLOG(Fatal) << "Not connected.";
    return Fatal;
  }
  const std::string key = RemoteKey(path);
  processor_->PutWithReply(BuildObjectUrl(key, "acl"), std::string_view(), true, std::string(),
                           {"x-amz-acl: public-read"});
  std::string answer;
  processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  const url_processor::Result result = processor_->Finish();
  const int status = processor_->LastResponseCode();
  if (!answer.empty()) KLOG(Info) << "Server responded: " << log_masking::CapForLog(answer);
  Result out = Failed;
  if (CheckResponse(result, status, &out)) {
    KLOG(Fail) << "Should exit on exit, result: " << result;
    return out;
  }
  // The object's own address, root path included and encoded.
  *link = BuildObjectUrl(key).Url();
  return Succeeded;
}

// ----------------------------------------------------------------------- bytes

namespace {

FileSystem::Result NotServed() {
  KLOG(Fatal) << "Reading and uploading objects is not available in this file system.";
  return FileSystem::Fatal;
}

}  // namespace

FileSystem::Result RemoteFileSystemS3::WriteFileImpl(const uint8_t*, size_t) { return NotServed(); }
FileSystem::Result RemoteFileSystemS3::FinishFileImpl(FileProperties*) { return NotServed(); }
FileSystem::Result RemoteFileSystemS3::CreateFileImpl(const OverwriteControl&, const std::string&,
                                                      FileProperties*, uint64_t, uint64_t,
                                                      uint64_t*, void*) {
  return NotServed();
}
FileSystem::Result RemoteFileSystemS3::OpenFileForReadImpl(const std::string&, uint64_t, uint64_t,
                                                           uint64_t, FileProperties*) {
  return NotServed();
}
FileSystem::Result RemoteFileSystemS3::OverwriteFileImpl(const OverwriteControl&,
                                                         const std::string&, FileProperties*,
                                                         uint64_t, uint64_t, uint64_t*) {
  return NotServed();
}
FileSystem::Result RemoteFileSystemS3::ReadFileImpl(uint8_t*, size_t, size_t* count) {
  *count = 0;
  return NotServed();
}

}  // namespace s3
