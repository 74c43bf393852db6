// Listing of the S3 file system: ListObjectsV2 page by page, into a tree
// (every key under the root path) or into one folder's listing (one level,
// with the "/" delimiter).

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/infra/logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/log_masking.h"
#include "core/net/url_processor.h"
#include "core/text/cloud_utils.h"
#include "core/tree/file_tree.h"
#include "services/s3/remote_file_system_s3.h"
#include "services/s3/s3_requests.h"

namespace s3 {

// Fetches one ListObjectsV2 page for a URL that already carries its query, adding the continuation
// token when there is one. The parser hands each record to the callbacks and updates *token;
// ListObjects keeps asking until the token comes back empty.
FileSystem::Result RemoteFileSystemS3::ListObjectsPage(const std::string& url,
                                                       const ContentsCallback& on_contents,
                                                       const PrefixCallback& on_prefix,
                                                       std::string* token) {
  std::string full = url;
  if (!token->empty()) {
    full += "&continuation-token=";
    // The token is appended encoded in full, slashes included, so it stays a single query value.
    utils::PercentEncode(*token, &full, /*encode_slash=*/true);
  }
  processor_->Get(DispatcherUrl::FromString(full), true, true, URLProcessor::Range(), false, {});
  std::string answer;
  const InputStream::Result read = processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  const url_processor::Result result = processor_->Finish();
  const int status = processor_->LastResponseCode();
  Result out = Failed;
  if (Judge(result, status, "Should exit on fail, result: ", &out,
            ", response: " + log_masking::CapForLog(answer))) {
    return out;
  }
  // kTooLarge means the page ran past kMaxPageSize.
  if (read == InputStream::kTooLarge) return Failed;  // Logged by the read.
  if (answer.empty()) {
    KLOG(Fail) << "Response for folder content is empty .";
    NoteFinding(LastError::kBadAnswer, std::string());
    return Failed;
  }
  // Cleared so that, after parsing, a finding set by a callback (RefuseKey) can be told from a
  // parse failure that left no finding.
  last_error_ = LastError();
  const Result parsed = ParseListObjectsPage(answer, on_contents, on_prefix, token);
  // A refused key has said so; anything else the page lacked is the answer's.
  if (parsed != Succeeded && last_error_.finding == LastError::kNoFinding) {
    NoteFinding(LastError::kBadAnswer, std::string());
  }
  return parsed;
}

// Builds the ListObjectsV2 URL and pages through it. Leading slashes are stripped and one trailing
// slash is added, so prefix "/a/b" becomes "prefix=a%2Fb%2F&". With one_level the "/" delimiter
// rolls deeper keys up into common prefixes. Each page asks for up to 1000 keys.
FileSystem::Result RemoteFileSystemS3::ListObjects(const std::string& prefix, bool one_level,
                                                   const ContentsCallback& on_contents,
                                                   const PrefixCallback& on_prefix) {
  if (!Connected()) return Fatal;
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
    // The first request goes out with an empty token, which is not recorded. Every later token
    // must be new, or the listing stops as Failed with kBadAnswer.
    if (!token.empty() && !seen.insert(token).second) {
      KLOG(Fail) << "The continuation token did not change, listing stopped.";
      NoteFinding(LastError::kBadAnswer, std::string());
      return Failed;
    }
    const Result result = ListObjectsPage(url, on_contents, on_prefix, &token);
    if (result != Succeeded) {
      // The page has logged (and counted) its failure.
      KLOG(Info) << "Failed to get first list of bucket, result: " << result;
      return result;
    }
  } while (!token.empty());
  return Succeeded;
}

// Rejects a record that fails IsValid or whose key holds "//", recording the key error through
// RefuseKey. Callers stop the listing when it returns false.
bool RemoteFileSystemS3::CheckObject(const S3ObjectInfo& info) {
  if (!info.IsValid()) {
    RefuseKey(kInvalidObject, info.key);
    KLOG(Fatal) << "Invalid S3 node, info: " << info.ToString();
    return false;
  }
  if (info.key.find("//") != std::string::npos) {
    RefuseKey(kDoubleSlash, info.key);
    KLOG(Fatal) << "Invalid S3 node, double slash in key: " << info.key;
    return false;
  }
  return true;
}

FileSystem::Result RemoteFileSystemS3::GetFolderListing(const std::string& path,
                                                        FolderListing* listing) {
  return ListFolder(path, listing, nullptr);
}

FileSystem::Result RemoteFileSystemS3::GetFolderListing(const std::string& path,
                                                        FolderListing* listing,
                                                        std::vector<SkippedKey>* skipped) {
  return ListFolder(path, listing, skipped);
}

// Lists one folder level under root_key_. For root "base" and path "/docs", prefix and listed are
// "base/docs/" and cut is 10. When both root and path are empty, the prefix is empty and listed is
// "/". Names are cut after the prefix and mapped back to local form. With skipped given, bad keys
// are collected instead of failing the listing.
FileSystem::Result RemoteFileSystemS3::ListFolder(const std::string& path, FolderListing* listing,
                                                  std::vector<SkippedKey>* skipped) {
  // The root path applies to every path; the path is in local form.
  std::string relative = path;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  MapPathToRemote(&relative);
  std::string prefix = root_key_;
  if (!relative.empty()) prefix = prefix.empty() ? relative : prefix + "/" + relative;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  const std::string listed = prefix.empty() ? "/" : prefix;
  const size_t cut = prefix.size();

  // In the skipping mode a key no tree can hold is left out with one
  // warning; otherwise it stops the listing with its key error.
  const auto refuse = [&](KeyError error, const std::string& key, const char* why) {
    if (skipped == nullptr) {
      RefuseKey(error, key);
      return false;
    }
    KLOG(Fail) << "Left out of the listing: the key \"" << key << "\" (" << why << ").";
    skipped->push_back({key, error});
    return true;
  };
  const auto on_contents = [&](ListXmlReader* reader) {
    const S3ObjectInfo info = ReadObjectInfo(reader);
    if (reader->HasError()) return false;
    // The skipping mode checks inline instead of calling CheckObject, which would record a key
    // error even for a key that is only skipped.
    if (skipped != nullptr) {
      if (!info.IsValid()) return refuse(kInvalidObject, info.key, "no valid object record");
      if (info.key.find("//") != std::string::npos) {
        return refuse(kDoubleSlash, info.key, "an empty name between two slashes");
      }
    } else if (!CheckObject(info)) {
      return false;
    }
    const std::string& key = info.key;
    // The folder's own marker is never listed as a file. Outside the skipping mode, a marker with
    // content is accepted here without complaint.
    if (key == listed) {
      // The folder's own marker; one with content is no folder marker.
      if (skipped != nullptr && info.size > 0) {
        return refuse(kNonEmptyFolderMarker, key, "a folder marker with content");
      }
      return true;
    }
    if (EndsWithSlash(key)) {
      if (skipped != nullptr) {
        return refuse(kFileKeyEndsWithSlash, key, "a file name ending in a slash");
      }
      RefuseKey(kFileKeyEndsWithSlash, key);
      KLOG(Fatal) << "Received file key ending with slash: " << key;
      return false;
    }
    // For "base/docs/report.txt" with cut 10 the name is "report.txt". std::min keeps substr in
    // range for a key shorter than the prefix.
    std::string name = key.substr(std::min(cut, key.size()));
    UnmapPathToLocal(&name);
    listing->files.emplace_back(std::move(name), info.Properties());
    return true;
  };
  // A common prefix such as "base/docs/sub/" becomes the folder name "sub": first the trailing "/"
  // is dropped, then the first cut characters.
  const auto on_prefix = [&](const std::string& prefix_key) {
    if (prefix_key.empty() || prefix_key.back() != '/') {
      if (skipped != nullptr) {
        return refuse(kPrefixWithoutSlash, prefix_key, "a folder without a slash");
      }
      RefuseKey(kPrefixWithoutSlash, prefix_key);
      KLOG(Fatal) << "Received invalid prefix: " << prefix_key;
      return false;
    }
    // "a//" holds an empty name, as does any prefix with "//" in it.
    std::string name = prefix_key.substr(0, prefix_key.size() - 1);
    if (prefix_key.find("//") != std::string::npos) {
      if (skipped != nullptr) {
        return refuse(kDoubleSlash, prefix_key, "an empty name between two slashes");
      }
      RefuseKey(kDoubleSlash, prefix_key);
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

// Adds one record of a full, undelimited listing to the tree, creating any parent folders that are
// missing. With root "base", the key "base/a/b/c.txt" becomes the path "a/b/c.txt", with parent
// "a/b" and name "c.txt". A folder marker such as "base/a/" becomes the folder "a".
bool RemoteFileSystemS3::AddObjectToTree(FolderNode* root, const S3ObjectInfo& info) {
  const std::string& key = info.key;
  std::string_view path = key;
  const bool marker = EndsWithSlash(key);
  if (marker) path.remove_suffix(1);
  // The root path is the tree's root: strip it, then the slashes that lead.
  if (!root_key_.empty()) {
    // The root is stripped only at a segment boundary, so "basement/x" is kept whole under root
    // "base". A key outside the root keeps its full path.
    if (path.size() >= root_key_.size() && path.compare(0, root_key_.size(), root_key_) == 0 &&
        (path.size() == root_key_.size() || path[root_key_.size()] == '/')) {
      path.remove_prefix(root_key_.size());
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  // A key equal to the root, or the root plus "/", strips to nothing and adds nothing.
  if (path.empty()) return true;  // The root's own marker.
  std::string local(path);
  UnmapPathToLocal(&local);

  // The deepest folder that is already there, then the missing ones below.
  const size_t last_slash = local.rfind('/');
  std::string_view parent = last_slash == std::string::npos
                                ? std::string_view()
                                : std::string_view(local).substr(0, last_slash);
  const std::string_view name = last_slash == std::string::npos
                                    ? std::string_view(local)
                                    : std::string_view(local).substr(last_slash + 1);
  FolderNode* folder = root;
  std::string_view missing = parent;
  if (!parent.empty()) {
    std::string_view rest;
    // The key "a/b/c.txt" may come before any "a/" marker. So the walk stops at the deepest folder
    // that already exists, and rest holds the components still to be created, one per loop pass.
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
    // A component that already exists is reused rather than created again.
    if (FolderNode* existing = folder->GetFolder(component, false)) {
      folder = existing;
      continue;
    }
    if (!folder->CreateFolder(std::string(component), &created, 0, 0, false, false)) {
      KLOG(Fatal) << "Failed to create folder: " << component << ", full key: " << key;
      NoteFinding(LastError::kKeyRefused, key);
      return false;
    }
    folder = &*created;
  }

  if (marker) {
    if (info.size > 0) {
      RefuseKey(kNonEmptyFolderMarker, key);
      KLOG(Fatal) << "Folder marker is not empty, key: " << key;
      return false;
    }
    // A folder that keys below it implied is already there.
    if (folder->GetFolder(name, false) != nullptr) return true;
    if (!folder->CreateFolder(std::string(name), nullptr, 0, 0, false, false)) {
      KLOG(Fatal) << "Failed to create folder: " << name << ", full key: " << key;
      NoteFinding(LastError::kKeyRefused, key);
      return false;
    }
    return true;
  }
  const FileSystem::FileProperties props = info.Properties();
  if (!folder->CreateFile(std::string(name), nullptr, props.size, props.hash, props.time, 0, false,
                          false)) {
    KLOG(Fatal) << "Failed to create file: " << name << ", full key: " << key;
    NoteFinding(LastError::kKeyRefused, key);
    return false;
  }
  return true;
}

FileSystem::Result RemoteFileSystemS3::GetFullTree(FolderNode* root, uint64_t* files,
                                                   uint64_t* folders) {
  *files = 0;
  *folders = 0;
  // The listing stops at the first record that fails to read, fails CheckObject, or fails to enter
  // the tree.
  const auto on_contents = [&](ListXmlReader* reader) {
    const S3ObjectInfo info = ReadObjectInfo(reader);
    return !reader->HasError() && CheckObject(info) && AddObjectToTree(root, info);
  };
  // Without the delimiter no common prefixes come back, so no prefix callback is passed.
  return ListObjects(root_key_, /*one_level=*/false, on_contents, PrefixCallback());
}

// Succeeds when a one-level listing of the root comes back, which needs both the credentials and
// the bucket to work.
FileSystem::Result RemoteFileSystemS3::CheckConnection() {
  KLOG(Info) << "Checking connection by getting root folder listing...";
  FolderListing listing;
  return GetFolderListing(std::string(), &listing);
}

// Finds a file's properties by listing its parent folder and scanning it for the name, which costs
// a whole folder listing. For "/docs/a.txt/" the item is "docs/a.txt", the parent "docs" and the
// name "a.txt". A name not in the listing gives ItemMissed with a kMissing finding.
utils::ValueOrError<FileSystem::FileProperties, FileSystem::Result>
RemoteFileSystemS3::ReadFilePropsImpl(std::string_view path) {
  using Answer = utils::ValueOrError<FileProperties, Result>;
  const std::string item = StripSlashes(path);
  const size_t slash = item.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : item.substr(0, slash);
  const std::string name = slash == std::string::npos ? item : item.substr(slash + 1);
  FolderListing listing;
  const Result listed = GetFolderListing(parent, &listing);
  if (listed != Succeeded) return Answer::Error(listed);
  for (auto& [file, properties] : listing.files) {
    if (file == name) return Answer::Value(properties);
  }
  KLOG(Fail) << "No file \"" << item << "\" in its folder's listing.";
  NoteFinding(LastError::kMissing, item);
  return Answer::Error(ItemMissed);
}

// Looks up one object with a single request for a one-key page, instead of a whole folder listing.
utils::ValueOrError<FileSystem::FileProperties, FileSystem::Result>
RemoteFileSystemS3::ReadObjectProps(const std::string& path) {
  using Answer = utils::ValueOrError<FileProperties, Result>;
  if (!Connected()) return Answer::Error(Fatal);
  std::string key;
  if (const Result named = KeyOf(path, &key); named != Succeeded) return Answer::Error(named);
  // The root is added here because the key is compared with the raw keys in the listing, and
  // ListObjectsPage does not add it.
  if (!root_key_.empty()) key = root_key_ + "/" + key;
  // Keys come in order and "KEY" sorts before every other key it begins
  // (those below "KEY/" are rolled up by the delimiter): the first entry of
  // a listing from the key itself is the object, when there is one.
  std::string url = "https://" + domain_ + "/" + bucket_ + "?prefix=";
  utils::PercentEncode(key, &url, /*encode_slash=*/true);
  url += "&delimiter=%2F&list-type=2&max-keys=1";
  bool found = false;
  FileProperties properties;
  const auto on_contents = [&](ListXmlReader* reader) {
    const S3ObjectInfo info = ReadObjectInfo(reader);
    if (reader->HasError()) return false;
    // Only an exact match counts. When "KEY" itself is absent, the sole entry may be a sibling
    // such as "KEY.bak", and found stays false.
    if (info.key == key && info.IsValid()) {
      found = true;
      properties = info.Properties();
    }
    return true;
  };
  const auto on_prefix = [](const std::string&) { return true; };
  std::string token;
  // Only one page is read; the continuation token it returns is ignored.
  const Result listed = ListObjectsPage(url, on_contents, on_prefix, &token);
  if (listed != Succeeded) return Answer::Error(listed);
  if (!found) {
    KLOG(Info) << "No object \"" << key << "\".";
    return Answer::Error(ItemMissed);
  }
  return Answer::Value(properties);
}

}  // namespace s3
