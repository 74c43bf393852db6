#include "services/s3/remote_file_system_s3.h"

#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/auth/auth_cookie_s3.h"
#include "core/hash/digest.h"
#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/json_xml.h"
#include "core/net/log_masking.h"
#include "core/net/url_processor.h"
#include "core/text/cloud_utils.h"
#include "core/tree/file_tree.h"
#include "services/s3/s3_messages.h"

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
  {
    std::lock_guard<std::mutex> lock(processor_mutex_);
    stop_requested_ = false;
    if (processor_) processor_->Start();
  }
  // A file system that is not connected stays closed.
  int open = transfer_state_.load();
  while (open != kClosed && !transfer_state_.compare_exchange_weak(open, kIdle)) {
  }
}

void RemoteFileSystemS3::Stop() {
  std::lock_guard<std::mutex> lock(processor_mutex_);
  stop_requested_ = true;
  if (processor_) processor_->Stop();
}

void RemoteFileSystemS3::RestartUnlessStopped() {
  std::lock_guard<std::mutex> lock(processor_mutex_);
  if (processor_ && !stop_requested_) processor_->Start();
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

FileSystem::Result RemoteFileSystemS3::KeyOf(const std::string& path, std::string* key) {
  // Every request for one item builds its key here: a key that is empty or
  // begins with "/" would name the bucket's root or a folder no listing can
  // hold, so such a path is refused before anything is sent.
  *key = StripSlashes(path);
  if (key->empty() || key->find("//") != std::string::npos) {
    KLOG(Fail) << "The path \"" << path << "\" names no item.";
    key->clear();
    return BadName;
  }
  MapPathToRemote(key);
  return Succeeded;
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
  return ParseListObjectsPage(answer, on_contents, on_prefix, token);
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
  // A token seen before in this listing leads back to pages already listed:
  // a listing that never ends.
  std::unordered_set<std::string> seen;
  do {
    if (!token.empty() && !seen.insert(token).second) {
      KLOG(Fail) << "The continuation token did not change, listing stopped.";
      return Failed;
    }
    const Result result = ListObjectsPage(url, on_contents, on_prefix, &token);
    if (result != Succeeded) {
      KLOG(Fail) << "Failed to get first list of bucket, result: " << result;
      return result;
    }
  } while (!token.empty());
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
  std::string key;
  if (const Result named = KeyOf(path, &key); named != Succeeded) return named;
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
  std::string key;
  if (const Result named = KeyOf(path, &key); named != Succeeded) return named;
  return DeleteKey(key);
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
  if (StripSlashes(path).empty()) {
    KLOG(Fatal) << "Folder name is empty.";
    return Fatal;
  }
  std::string key;
  if (const Result named = KeyOf(path, &key); named != Succeeded) return named;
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
  std::string source, target;
  if (const Result named = KeyOf(from_path, &source); named != Succeeded) return named;
  if (const Result named = KeyOf(to_path, &target); named != Succeeded) return named;
  URLProcessor::Headers headers;
  const std::string etag =
      file.GetHash().Type() == SomeHash::S3 ? ETagForm(file.GetHash().GetHashS3()) : std::string();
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
  // document instead of the copy's result. The source goes only once the
  // answer names the copy made.
  std::string copied;
  if (result == URLProcessor::SUCCEEDED && read == InputStream::kEnd &&
      ParseResultETag(answer, "CopyObject", &copied)) {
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
  std::string key;
  if (const Result named = KeyOf(path, &key); named != Succeeded) return named;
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

// Whether |etag| is the quoted MD5 of an object's bytes as S3 gives it for a
// plain upload.
bool IsPlainMd5(const std::string& etag) { return !HashFromETag(etag).md5.IsZero(); }

HashBase<16> FinalDigest(hash_internal::Digest* digest) {
  HashBase<16> md5;
  digest->Final(md5.data);
  return md5;
}

}  // namespace

std::string RemoteFileSystemS3::ETagForm(const HashS3& hash) {
  if (!hash.md5.IsZero()) return "\"" + hash.md5.ToHexString(/*lowercase=*/true) + "\"";
  return hash.etag;
}

std::string RemoteFileSystemS3::ResponseHeader(std::string_view name) const {
  // The last header block is the final answer's (interim ones come first).
  std::string value;
  size_t at = 0;
  while (at < response_headers_.size()) {
    size_t end = response_headers_.find('\n', at);
    if (end == std::string::npos) end = response_headers_.size();
    std::string_view line(response_headers_.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.compare(0, 5, "HTTP/") == 0) {
      value.clear();
      continue;
    }
    const size_t colon = line.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < colon && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(line[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) continue;
    std::string_view text = line.substr(colon + 1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    value.assign(text);
  }
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

url_processor::Result RemoteFileSystemS3::FinishRequest(int* status) {
  const url_processor::Result result = processor_->Finish();
  *status = processor_->LastResponseCode();
  return result;
}

bool RemoteFileSystemS3::FinishAndJudge(const char* stop_line, Result* out) {
  int status = 0;
  const url_processor::Result result = FinishRequest(&status);
  if (!CheckResponse(result, status, out)) return false;
  KLOG(Fail) << stop_line << result;
  return true;
}

void RemoteFileSystemS3::AbandonRequest() {
  processor_->Stop();
  int status = 0;
  FinishRequest(&status);
  RestartUnlessStopped();
}

// ---- reading

FileSystem::Result RemoteFileSystemS3::OpenFileForReadImpl(const std::string& path,
                                                           uint64_t offset, uint64_t end,
                                                           uint64_t file_size,
                                                           FileProperties* properties) {
  if (!processor_ || transfer_state_ == kClosed) {
    KLOG(Fatal) << "Not connected.";
    return Fatal;
  }
  KLOG(Info) << "Reading remote file \"" << path << "\".";
  std::string key;
  if (const Result named = KeyOf(path, &key); named != Succeeded) return named;
  expected_hash_ = properties != nullptr && properties->hash.Type() == SomeHash::S3
                       ? properties->hash.GetHashS3()
                       : HashS3();
  check_etag_pending_ = !ETagForm(expected_hash_).empty();
  URLProcessor::Range range;
  if (end > offset && end != 0 && !(offset == 0 && end == file_size)) {
    range = URLProcessor::Range(offset, end - 1);
  }
  // Only a whole object can be checked against its digest.
  verify_read_ = !range.IsSet() && offset == 0;
  read_ranged_ = range.IsSet();
  read_range_begin_ = range.begin;
  read_range_end_ = range.end;
  read_expected_size_ = file_size;
  read_wanted_ = range.IsSet() ? range.end - range.begin + 1
                               : (file_size > offset ? file_size - offset : 0);
  read_bytes_ = 0;
  read_status_ = 0;
  if (!read_digest_) read_digest_ = std::make_unique<hash_internal::Digest>(hash_internal::DigestKind::kMd5);
  read_digest_->Init();
  processor_->Get(BuildObjectUrl(key), true, true, range, true, {});
  transfer_state_ = kReading;
  return Succeeded;
}

void RemoteFileSystemS3::ChooseReadCheck(const std::string& etag) {
  // Objects encrypted with a key of their own have ETags that are not the
  // digest of their bytes.
  const std::string encryption = ResponseHeader("x-amz-server-side-encryption");
  const bool own_key = encryption == "aws:kms" || encryption == "aws:kms:dsse" ||
                       !ResponseHeader("x-amz-server-side-encryption-customer-algorithm").empty();
  verify_read_ = verify_read_ && !own_key && IsPlainMd5(etag);
  read_verify_md5_ = verify_read_ ? HashFromETag(etag).md5 : HashBase<16>();
}

FileSystem::Result RemoteFileSystemS3::ReadFailure(InputStream::Result stream) {
  transfer_state_ = kIdle;
  Result out = Failed;
  if (FinishAndJudge("Should exit on fail, result: ", &out)) return out;
  KLOG(Fail) << "Failed read file, write result: " << static_cast<int>(stream);
  return Failed;
}

FileSystem::Result RemoteFileSystemS3::ReadFileImpl(uint8_t* buffer, size_t requested,
                                                    size_t* count) {
  *count = 0;
  if (transfer_state_ != kReading) {
    KLOG(Fatal) << "No file open for reading.";
    return Fatal;
  }
  if (read_status_ == 0) {
    const InputStream::Result answered = processor_->ReadResponseCode();
    if (answered != InputStream::kData) return ReadFailure(answered);
    read_status_ = processor_->LastResponseCode();
    // A server (or a proxy) that ignores the range sends the object from its
    // first byte, which must not land at the range's offset.
    if (read_ranged_ && URLProcessor::IsSuccessHttpCode(read_status_) &&
        (read_status_ != 206 ||
         !URLProcessor::CheckRangeInResponseHeaders(response_headers_, read_expected_size_,
                                                    read_range_begin_, read_range_end_))) {
      KLOG(Fail) << "The answer does not hold the bytes " << read_range_begin_ << "-"
                 << read_range_end_ << " of " << read_expected_size_ << ", status "
                 << read_status_ << ", Content-Range \"" << ResponseHeader("content-range")
                 << "\".";
      transfer_state_ = kIdle;
      AbandonRequest();
      return Failed;
    }
  }
  if (!URLProcessor::IsSuccessHttpCode(read_status_)) return ReadFailure(InputStream::kEnd);
  unsigned int got = 0;
  const unsigned int room =
      static_cast<unsigned int>(std::min<size_t>(requested, std::numeric_limits<int>::max()));
  const InputStream::Result read = processor_->Read(buffer, room, &got);
  if (got == 0) {
    // The end of the body before the bytes asked for: the connection ended
    // early (a failure of the network, not another version of the object).
    if (read == InputStream::kEnd && read_bytes_ < read_wanted_) {
      transfer_state_ = kIdle;
      int status = 0;
      const url_processor::Result finished = FinishRequest(&status);
      KLOG(Fail) << "The answer ended after " << read_bytes_ << " of " << read_wanted_
                 << " bytes, result: " << finished << ".";
      if (finished == URLProcessor::STOPPED) return Stopped;
      // A whole answer that is shorter is another object than the one asked
      // for.
      if (finished == URLProcessor::SUCCEEDED) return Conflict;
      SetFailReason(URLProcessor::NETWORK_FAILED, -1);
      return Failed;
    }
    // The end of the body: nothing more to give, which the caller judges.
    if (read == InputStream::kEnd) return Succeeded;
    return ReadFailure(read);
  }
  *count = got;
  shared_->downloaded_bytes += got;
  if (read_bytes_ == 0) {
    const std::string etag = ResponseHeader("etag");
    ChooseReadCheck(etag);
    if (check_etag_pending_) {
      check_etag_pending_ = false;
      const std::string expected = ETagForm(expected_hash_);
      if (etag.empty()) {
        KLOG(Fatal) << "Failed to find ETag in answer.";
      } else if (etag != expected) {
        TallyLogger::instance().SendMetric("s3_remote_unexpected_etag", 1, "");
        KLOG(Fail) << "Unexpected content received: expected_etag=" << expected
                   << ";  received_hash=" << etag << ".";
        transfer_state_ = kIdle;
        AbandonRequest();
        *count = 0;
        return Conflict;
      }
    }
  }
  read_bytes_ += got;
  if (verify_read_) read_digest_->Update(buffer, got);
  return Succeeded;
}

// ---- writing

FileSystem::Result RemoteFileSystemS3::CreateFileImpl(const OverwriteControl& control,
                                                      const std::string& path,
                                                      FileProperties* properties, uint64_t size,
                                                      uint64_t time, uint64_t* start_offset,
                                                      void* reserved) {
  return OpenForWriting(path, properties, size, start_offset);
}

FileSystem::Result RemoteFileSystemS3::OverwriteFileImpl(const OverwriteControl& control,
                                                         const std::string& path,
                                                         FileProperties* properties,
                                                         uint64_t size, uint64_t time,
                                                         uint64_t* start_offset) {
  return OpenForWriting(path, properties, size, start_offset);
}

void RemoteFileSystemS3::SetUploadPartDigests(std::vector<HashBase<16>> digests) {
  next_part_digests_ = std::move(digests);
}

std::string RemoteFileSystemS3::ContentMd5(const HashBase<16>& md5) {
  return "Content-MD5: " +
         ::ConvertToBase64(std::string(reinterpret_cast<const char*>(md5.data), 16));
}

FileSystem::Result RemoteFileSystemS3::OpenForWriting(const std::string& path,
                                                      FileProperties* properties, uint64_t size,
                                                      uint64_t* start_offset) {
  *start_offset = 0;
  // The digests given for this open, and only for it.
  open_part_digests_ = std::move(next_part_digests_);
  next_part_digests_.clear();
  if (!processor_ || transfer_state_ == kClosed) {
    KLOG(Fatal) << "Not connected.";
    return Fatal;
  }
  std::string key;
  if (const Result named = KeyOf(path, &key); named != Succeeded) return named;
  open_key_ = key;
  open_hash_ = properties != nullptr ? properties->hash : SomeHash();
  const uint64_t parts = size == 0 ? 0 : (size + kPartSize - 1) / kPartSize;
  if (open_part_digests_.size() != parts) open_part_digests_.clear();
  session_.Clear();
  session_key_.clear();
  if (!write_digest_) {
    write_digest_ = std::make_unique<hash_internal::Digest>(hash_internal::DigestKind::kMd5);
  }
  write_digest_->Init();
  if (TryResume(key, open_hash_, size)) {
    *start_offset = session_.writtenBytes;
    KLOG(Info) << "Resumed upload session for file \"" << key << "\", size = " << size
               << ", offset: " << *start_offset << ".";
    transfer_state_ = kWriting;
    NoteRunningSession();
    return Succeeded;
  }
  if (size <= kSinglePutLimit) {
    single_put_size_ = size;
    put_written_ = 0;
    URLProcessor::Headers headers = {"Content-Type: application/octet-stream"};
    // The server refuses a body that is not the one the caller hashed: a
    // file that changes while it is sent never becomes the object.
    if (open_hash_.Type() == SomeHash::S3 && !open_hash_.GetHashS3().md5.IsZero()) {
      headers.push_back(ContentMd5(open_hash_.GetHashS3().md5));
    }
    processor_->Put(BuildObjectUrl(key), size, true, headers, nullptr);
    transfer_state_ = kWriting;
    return Succeeded;
  }
  const Result created = CreateMultipartUpload(key, size);
  if (created != Succeeded) {
    KLOG(Fail) << "Upload session for file \"" << key << "\" not created, result: " << created;
    return created;
  }
  transfer_state_ = kWriting;
  NoteRunningSession();
  return Succeeded;
}

bool RemoteFileSystemS3::TryResume(const std::string& key, const SomeHash& hash,
                                   uint64_t size) {
  if (hash.Type() != SomeHash::S3 || hash.GetHashS3().IsZero()) return false;
  UploadSession stored;
  if (!shared_->journal.Take(key, &stored)) return false;
  session_ = std::move(stored);
  const size_t done = session_.parts.size();
  bool parts_same = session_.partDigests.size() == done && open_part_digests_.size() >= done;
  for (size_t i = 0; parts_same && i < done; ++i) {
    parts_same = !session_.partDigests[i].IsZero() &&
                 session_.partDigests[i] == open_part_digests_[i];
  }
  if (session_.fileHash != hash.GetHashS3()) {
    KLOG(Info) << "Hash of \"" << key << "\" changed between uploads, expected "
               << session_.fileHash.ToHexString() << ", got " << hash.ToHexString()
               << ", upload not resumed.";
  } else if (session_.totalSize != size) {
    KLOG(Info) << "Size of \"" << key << "\" changed between uploads, expected "
               << session_.totalSize << ", got " << size << ", upload not resumed.";
  } else if (!parts_same) {
    // The parts sent may hold bytes of another version of the file (one that
    // was edited and restored since): only parts whose bytes the file still
    // has can go into the object.
    KLOG(Info) << "Parts sent of \"" << key
               << "\" are not known to hold the file's bytes, upload not resumed.";
  } else if (!UploadStillThere(key, session_.uploadId)) {
    KLOG(Info) << "The server no longer has the upload of \"" << key
               << "\", a new one starts.";
    shared_->journal.Forget(key);
    session_.Clear();
    return false;
  } else {
    session_.partSize = 0;
    session_.partWritten = 0;
    session_.partOpen = false;
    // Bytes of a part that never completed never reached the object: go on
    // from the end of the last completed one (the file's end when every
    // part completed, and the upload then only needs its completion).
    session_.writtenBytes = std::min<uint64_t>(done * kPartSize, size);
    session_key_ = key;
    return true;
  }
  const std::string upload_id = session_.uploadId;
  session_.Clear();
  shared_->journal.Forget(key);
  AbortUpload(key, upload_id);
  return false;
}

bool RemoteFileSystemS3::UploadStillThere(const std::string& key, const std::string& upload_id) {
  std::string query = "max-parts=1&uploadId=";
  utils::PercentEncode(upload_id, &query, /*encode_slash=*/true);
  processor_->Get(BuildObjectUrl(key, query), true, true, URLProcessor::Range(), false, {});
  std::string answer;
  processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  int status = 0;
  FinishRequest(&status);
  std::string code, message;
  return !(status == 404 && ParseErrorDocument(answer, &code, &message) &&
           code == "NoSuchUpload");
}

void RemoteFileSystemS3::DropDeadSession() {
  KLOG(Fail) << "The server no longer has the upload of \"" << session_key_
             << "\", it is not kept.";
  shared_->journal.Forget(session_key_);
  session_.Clear();
  session_key_.clear();
}

FileSystem::Result RemoteFileSystemS3::PostForReply(const DispatcherUrl& url,
                                                    const std::string& body,
                                                    const std::string& content_type,
                                                    std::string* answer,
                                                    const char* empty_answer) {
  processor_->Post(url, body, true, content_type, {});
  processor_->ReadAllTo(answer, kReadPiece, kMaxPageSize);
  Result out = Failed;
  if (FinishAndJudge("Should exit on fail, result: ", &out)) return out;
  if (answer->empty()) {
    KLOG(Fail) << empty_answer;
    return Failed;
  }
  return Succeeded;
}

FileSystem::Result RemoteFileSystemS3::CreateMultipartUpload(const std::string& key,
                                                             uint64_t size) {
  std::string answer;
  // The object's type is set here, for every part alike.
  const Result posted =
      PostForReply(BuildObjectUrl(key, "uploads"), std::string(), "application/octet-stream",
                   &answer, "Failed reading reply from S3 api, answer is empty.");
  if (posted != Succeeded) return posted;
  std::string upload_id;
  if (!ParseUploadId(answer, &upload_id)) {
    KLOG(Fail) << "Received no upload id: " << log_masking::CapForLog(answer);
    return Failed;
  }
  session_.Clear();
  session_.uploadId = upload_id;
  session_.nextPartNumber = 1;
  session_.totalSize = size;
  session_key_ = key;
  return Succeeded;
}

void RemoteFileSystemS3::OpenPart(uint64_t size) {
  std::string query = "partNumber=" + std::to_string(session_.nextPartNumber) + "&uploadId=";
  // Upload ids are opaque: one holding "+", "/" or "=" must reach the
  // service as it was given.
  utils::PercentEncode(session_.uploadId, &query, /*encode_slash=*/true);
  URLProcessor::Headers headers;
  const size_t index = session_.nextPartNumber - 1;
  if (index < open_part_digests_.size()) headers.push_back(ContentMd5(open_part_digests_[index]));
  processor_->Put(BuildObjectUrl(session_key_, query), size, true, headers, nullptr);
  session_.partSize = size;
  session_.partOpen = true;
  session_.partWritten = 0;
  write_digest_->Init();
}

bool RemoteFileSystemS3::WriteIntoPart(const uint8_t* data, size_t size, Result* result) {
  write_digest_->Update(data, size);
  const bool completes = session_.partWritten + size >= session_.partSize;
  HashBase<16> sent;
  if (completes) {
    // As with one PUT: the part's last bytes go only when the part is the
    // one that was hashed.
    sent = FinalDigest(write_digest_.get());
    const size_t index = session_.nextPartNumber - 1;
    if (index < open_part_digests_.size() && sent != open_part_digests_[index]) {
      KLOG(Fail) << "The bytes read for part " << session_.nextPartNumber << " of \""
                 << session_key_ << "\" have MD5 " << sent.ToHexString(true)
                 << ", the file had " << open_part_digests_[index].ToHexString(true)
                 << " when it was hashed: the part is abandoned.";
      AbandonRequest();
      session_.partOpen = false;
      transfer_state_ = kIdle;
      *result = Conflict;
      return false;
    }
  }
  const OutputStream::Result written =
      processor_->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  if (written != OutputStream::kAccepted) {
    transfer_state_ = kIdle;
    session_.partOpen = false;
    int status = 0;
    const url_processor::Result finished = FinishRequest(&status);
    Result out = Failed;
    if (status == 404) {
      DropDeadSession();
      *result = Failed;
      return false;
    }
    if (CheckResponse(finished, status, &out)) {
      if (!session_.fileHash.IsZero()) StoreSession(session_key_, session_);
      KLOG(Fail) << "Write failed, should exit, result: " << finished;
    } else {
      KLOG(Fatal) << "Failed write file, write result: " << static_cast<int>(written);
      out = Failed;
    }
    *result = out;
    return false;
  }
  if (completes) {
    session_.partOpen = false;
    int status = 0;
    const url_processor::Result finished = FinishRequest(&status);
    if (status == 404) {
      transfer_state_ = kIdle;
      DropDeadSession();
      *result = Failed;
      return false;
    }
    if (status != 200) {
      KLOG(Fail) << "Writing failed, response code: \"" << status << "\", " << finished << ".";
      if (status == 408) TallyLogger::instance().SendMetric("s3_too_low_upload", 1, "");
      SetFailReason(finished, -1);
      transfer_state_ = kIdle;
      *result = finished == URLProcessor::STOPPED ? Stopped : Failed;
      return false;
    }
    const std::string etag = ResponseHeader("etag");
    if (etag.empty()) {
      KLOG(Fatal) << "Failed to find ETag in answer.";
      transfer_state_ = kIdle;
      *result = Failed;
      return false;
    }
    if (IsPlainMd5(etag) && HashFromETag(etag).md5 != sent) {
      KLOG(Fail) << "Part " << session_.nextPartNumber << " of \"" << session_key_
                 << "\" was stored with ETag " << etag << ", the bytes sent have MD5 "
                 << sent.ToHexString(true) << ".";
      transfer_state_ = kIdle;
      *result = Failed;
      return false;
    }
    session_.parts.emplace_back(session_.nextPartNumber, etag);
    session_.partDigests.push_back(sent);
    ++session_.nextPartNumber;
    session_.writtenBytes += size;
    session_.partWritten += size;
    NoteRunningSession();
    *result = Succeeded;
    return true;
  }
  session_.writtenBytes += size;
  session_.partWritten += size;
  *result = Succeeded;
  return true;
}

FileSystem::Result RemoteFileSystemS3::WriteFileImpl(const uint8_t* data, size_t size) {
  if (transfer_state_ != kWriting) {
    KLOG(Fatal) << "No file open for writing.";
    return Fatal;
  }
  if (session_.uploadId.empty()) {
    if (put_written_ + size > single_put_size_) {
      KLOG(Fatal) << "Write overflow; size=" << single_put_size_
                  << ", actual_offset=" << put_written_ + size << ".";
      AbandonRequest();
      transfer_state_ = kIdle;
      return Fatal;
    }
    write_digest_->Update(data, size);
    if (put_written_ + size == single_put_size_) {
      // The last bytes are held back until the whole body is known to be
      // the file that was hashed: a body cut short is never stored.
      put_md5_ = FinalDigest(write_digest_.get());
      if (open_hash_.Type() == SomeHash::S3 && !open_hash_.GetHashS3().md5.IsZero() &&
          put_md5_ != open_hash_.GetHashS3().md5) {
        KLOG(Fail) << "The bytes read for \"" << open_key_ << "\" have MD5 "
                   << put_md5_.ToHexString(true) << ", the file had "
                   << open_hash_.GetHashS3().md5.ToHexString(true)
                   << " when it was hashed: the upload is abandoned.";
        AbandonRequest();
        transfer_state_ = kIdle;
        return Conflict;
      }
    }
    const OutputStream::Result written =
        processor_->Write(std::string_view(reinterpret_cast<const char*>(data), size));
    if (written != OutputStream::kAccepted) {
      transfer_state_ = kIdle;
      Result out = Failed;
      if (FinishAndJudge("Should exit, result: ", &out)) return out;
      KLOG(Fatal) << "Failed write file, write result: " << static_cast<int>(written);
      return Failed;
    }
    put_written_ += size;
    return Succeeded;
  }
  if (session_.writtenBytes + size > session_.totalSize) {
    KLOG(Fatal) << "Write overflow; size=" << session_.totalSize
                << ", actual_offset=" << session_.writtenBytes + size << ".";
    if (processor_->IsRunningRequest()) {
      AbandonRequest();
    }
    session_.partOpen = false;
    return Fatal;
  }
  while (size > 0) {
    if (!session_.partOpen) {
      OpenPart(std::min<uint64_t>(session_.totalSize - session_.writtenBytes, kPartSize));
    }
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(size, session_.partSize - session_.partWritten));
    Result result = Failed;
    if (!WriteIntoPart(data, chunk, &result)) {
      KLOG(Fatal) << "Failed write upload session data";
      return result;
    }
    data += chunk;
    size -= chunk;
  }
  return Succeeded;
}

FileSystem::Result RemoteFileSystemS3::CompleteMultipartUpload(FileProperties* properties) {
  if (session_.writtenBytes != session_.totalSize) {
    KLOG(Special) << "Written only " << session_.writtenBytes << "of " << session_.totalSize
                  << " file, not completing multipart upload.";
    return Failed;
  }
  if (processor_->IsRunningRequest()) {
    KLOG(Special) << "Http client is running somehow.";
    AbandonRequest();
  }
  std::string query = "uploadId=";
  utils::PercentEncode(session_.uploadId, &query, /*encode_slash=*/true);
  std::string answer;
  processor_->Post(BuildObjectUrl(session_key_, query), BuildCompletionBody(session_.parts), true,
                   "application/xml", {});
  processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  int status = 0;
  const url_processor::Result finished = FinishRequest(&status);
  if (status == 404) {
    // Aborted, expired or completed by another process: nothing to resume.
    DropDeadSession();
    return Failed;
  }
  Result out = Failed;
  if (CheckResponse(finished, status, &out)) {
    KLOG(Fail) << "Should exit on fail, result: " << finished;
    return out;
  }
  // The ETag of the result; an Error document (S3 may send one after its
  // 200) has none.
  std::string etag;
  if (!ParseResultETag(answer, "CompleteMultipartUpload", &etag)) {
    KLOG(Fail) << "ETag not found in server answer: " << log_masking::CapForLog(answer);
    return Failed;
  }
  // The object's ETag as the service makes it from the parts' digests, or,
  // from servers that give the whole object's MD5, that.
  std::string expected;
  const bool digests_known =
      session_.partDigests.size() == session_.parts.size() &&
      std::none_of(session_.partDigests.begin(), session_.partDigests.end(),
                   [](const HashBase<16>& d) { return d.IsZero(); });
  if (!IsPlainMd5(etag) && digests_known) {
    hash_internal::Digest digest(hash_internal::DigestKind::kMd5);
    for (const HashBase<16>& part : session_.partDigests) digest.Update(part.data, sizeof(part.data));
    expected = "\"" + FinalDigest(&digest).ToHexString(true) + "-" +
               std::to_string(session_.parts.size()) + "\"";
  } else if (IsPlainMd5(etag) && open_hash_.Type() == SomeHash::S3 &&
             !open_hash_.GetHashS3().md5.IsZero()) {
    expected = ETagForm(open_hash_.GetHashS3());
  }
  if (!expected.empty() && expected != etag) {
    KLOG(Fail) << "Uploaded object \"" << session_key_ << "\" has ETag " << etag
               << ", the parts sent make " << expected << ".";
    return Failed;
  }
  ++shared_->completed_uploads;
  if (properties != nullptr) properties->hash = SomeHash(HashFromETag(etag));
  return Succeeded;
}

FileSystem::Result RemoteFileSystemS3::FinishFileImpl(FileProperties* properties) {
  const int state = transfer_state_;
  transfer_state_ = kIdle;
  if (state == kReading) {
    // Nothing was read (an empty object): the answer must still have come.
    if (read_status_ == 0) processor_->ReadResponseCode();
    if (read_bytes_ == 0) ChooseReadCheck(ResponseHeader("etag"));
    Result out = Failed;
    if (FinishAndJudge("Should exit on fail, result: ", &out)) return out;
    if (verify_read_ && read_bytes_ == read_expected_size_) {
      const HashBase<16> received = FinalDigest(read_digest_.get());
      if (received != read_verify_md5_) {
        KLOG(Fail) << "Downloaded bytes have MD5 " << received.ToHexString(true)
                   << ", the object's ETag names " << read_verify_md5_.ToHexString(true) << ".";
        return Failed;
      }
    }
    return Succeeded;
  }
  if (state == kWriting && !session_.uploadId.empty()) {
    const Result result = CompleteMultipartUpload(properties);
    if (result == Succeeded) {
      shared_->journal.Forget(session_key_);
      session_.Clear();
      session_key_.clear();
    }
    return result;
  }
  if (state == kWriting) {
    Result out = Failed;
    if (FinishAndJudge("Should exit on fail, result: ", &out)) return out;
    const std::string etag = ResponseHeader("etag");
    if (etag.empty()) {
      KLOG(Fail) << "Failed to find ETag in http header of the answer.";
      return Failed;
    }
    if (put_written_ == single_put_size_ && IsPlainMd5(etag)) {
      const HashBase<16> sent = single_put_size_ == 0 ? FinalDigest(write_digest_.get()) : put_md5_;
      if (HashFromETag(etag).md5 != sent) {
        KLOG(Fail) << "Uploaded object \"" << open_key_ << "\" has ETag " << etag
                   << ", the bytes sent have MD5 " << sent.ToHexString(true) << ".";
        return Failed;
      }
    }
    ++shared_->completed_uploads;
    if (properties != nullptr) properties->hash = SomeHash(HashFromETag(etag));
    return Succeeded;
  }
  return Failed;
}

FileSystem::Result RemoteFileSystemS3::InterruptImpl() {
  if (transfer_state_ == kWriting && !session_.uploadId.empty()) {
    if (processor_->IsRunningRequest()) {
      AbandonRequest();
    }
    session_.partOpen = false;
    transfer_state_ = kIdle;
    return Succeeded;
  }
  if (!processor_) return Failed;
  processor_->Stop();
  const Result result = FinishFileImpl(nullptr);
  RestartUnlessStopped();
  return result;
}

void RemoteFileSystemS3::SetFileHashToResumeInterruptedUpload(const SomeHash& hash) {
  if (hash.Type() != SomeHash::S3) return;
  // A resumed upload already carries its file's hash: stored again under it.
  if (!session_.fileHash.IsZero() && session_.fileHash != hash.GetHashS3()) return;
  // Nothing to resume without a multipart upload, or in the middle of one.
  if (session_.uploadId.empty() || transfer_state_ == kWriting) return;
  if (session_.totalSize == 0 || session_.writtenBytes > session_.totalSize) return;
  session_.fileHash = hash.GetHashS3();
  StoreSession(session_key_, std::move(session_));
  session_.Clear();
  session_key_.clear();
}

void RemoteFileSystemS3::DiscardInterruptedUpload() {
  if (session_.uploadId.empty() || transfer_state_ == kWriting) return;
  const std::string upload_id = session_.uploadId;
  const std::string key = session_key_;
  shared_->journal.Forget(key);
  session_.Clear();
  session_key_.clear();
  AbortUpload(key, upload_id);
}

void RemoteFileSystemS3::StoreSession(const std::string& key, UploadSession session) {
  std::vector<std::pair<std::string, UploadSession>> evicted;
  shared_->journal.Store(key, std::move(session), &evicted);
  for (const auto& [old_key, old] : evicted) AbortUpload(old_key, old.uploadId);
}

bool RemoteFileSystemS3::AbortUpload(const std::string& key, const std::string& upload_id) {
  if (upload_id.empty() || !processor_) return false;
  std::string query = "uploadId=";
  utils::PercentEncode(upload_id, &query, /*encode_slash=*/true);
  processor_->Delete(BuildObjectUrl(key, query), {}, true, true);
  std::string answer;
  processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  int status = 0;
  const url_processor::Result result = FinishRequest(&status);
  if (result == URLProcessor::NO_CONTENT || result == URLProcessor::SUCCEEDED) {
    KLOG(Info) << "Aborted the upload of \"" << key << "\" that will not be resumed.";
    return true;
  }
  KLOG(Fail) << "Failed to abort the upload of \"" << key << "\", result: " << result
             << ", response code: " << status;
  return false;
}

void RemoteFileSystemS3::NoteRunningSession() {
  if (open_hash_.Type() != SomeHash::S3 || open_hash_.GetHashS3().IsZero()) return;
  if (!shared_->journal.HasPath()) return;
  // What a later process can resume: the completed parts, under the hash
  // the file had when this upload began.
  UploadSession resumable = session_;
  resumable.fileHash = open_hash_.GetHashS3();
  resumable.partOpen = false;
  resumable.partSize = 0;
  resumable.partWritten = 0;
  resumable.writtenBytes =
      std::min<uint64_t>(static_cast<uint64_t>(resumable.parts.size()) * kPartSize,
                         resumable.totalSize);
  shared_->journal.NoteRunning(session_key_, resumable);
}

}  // namespace s3
