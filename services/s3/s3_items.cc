// The item operations of the S3 file system: folders (their marker
// objects), deletes, renames by copy under the source's ETag, public links.

#include <string>
#include <utility>

#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/log_masking.h"
#include "core/net/url_processor.h"
#include "core/text/cloud_utils.h"
#include "core/tree/file_tree.h"
#include "services/s3/remote_file_system_s3.h"
#include "services/s3/s3_messages.h"
#include "services/s3/s3_requests.h"

namespace s3 {

// Makes a folder by putting an empty object whose key is the item's key plus "/", the marker that
// listings report as the folder; properties is not touched. The completed_uploads counter goes up
// for any outcome Judge lets through, before the status is checked.
FileSystem::Result RemoteFileSystemS3::CreateFolderImpl(const std::string& path,
                                                        FolderProperties* properties) {
  if (!Connected()) return Fatal;
  std::string key;
  if (const Result named = KeyOf(path, &key); named != Succeeded) return named;
  // For example, a path "/docs/a" whose key is "docs/a" gives the marker key "docs/a/".
  key += '/';
  processor_->Put(BuildObjectUrl(key), 0, true, {}, nullptr);
  const url_processor::Result result = processor_->Finish();
  const int status = processor_->LastResponseCode();
  Result out = Failed;
  // Judge returns true, with the result left in out, for a stop, a refusal, a conflict or any
  // other failure; only a SUCCEEDED or CREATED outcome gets past it.
  if (Judge(result, status, "Should exit on fail, result: ", &out)) return out;
  ++shared_->completed_uploads;
  if (status == 200) {
    KLOG(Info) << "Succeeded create folder: \"" << key << "\".";
    return Succeeded;
  }
  KLOG(Fail) << "Failed create folder, response code: " << status;
  NoteFinding(LastError::kBadAnswer, path);
  return Failed;
}

// Deletes one object by its key in remote form, folder markers included with their trailing "/".
// It returns Succeeded for a 204 and also for any other outcome Judge lets through.
FileSystem::Result RemoteFileSystemS3::DeleteKey(const std::string& key) {
  if (!Connected()) return Fatal;
  KLOG(Info) << "Deleting remote item \"" << key << "\"...";
  processor_->Delete(BuildObjectUrl(key), {}, true, true);
  std::string answer;
  processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  const url_processor::Result result = processor_->Finish();
  const int status = processor_->LastResponseCode();
  // S3 answers a delete with 204 No Content, which the processor reports as NO_CONTENT. Only that
  // pair is counted as a deletion.
  if (result == URLProcessor::NO_CONTENT && status == 204) {
    ++shared_->completed_deletions;
    KLOG(Info) << "Item \"" << key << "\" was deleted succeeded.";
    return Succeeded;
  }
  Result out = Failed;
  // NO_CONTENT with a status other than 204 is neither SUCCEEDED nor CREATED, so CheckResponse
  // turns it into Failed unless the status is 404, 412 or 416.
  if (Judge(result, status, "Should exit on fail, result: ", &out)) return out;
  // Another successful answer: the object is gone all the same.
  KLOG(Fail) << "Failed to delete item \"" << key << "\".";
  return Succeeded;
}

// control is not used: the path alone becomes the key, and a path that names no item returns
// BadName from KeyOf.
FileSystem::Result RemoteFileSystemS3::DeleteFileImpl(const OverwriteControl& control,
                                                      const std::string& path) {
  std::string key;
  if (const Result named = KeyOf(path, &key); named != Succeeded) return named;
  return DeleteKey(key);
}

FileSystem::Result RemoteFileSystemS3::DeleteFolderImpl(const FolderNode& folder,
                                                        const std::string& path) {
  // The check uses the local tree node, not the server. Only the marker of a node that is empty in
  // the tree is deleted.
  if (folder.FileCount() != 0 || folder.FolderCount() != 0) {
    KLOG(Fatal) << "Folder not empty, name: " << path;
    NoteFinding(LastError::kNotEmpty, path);
    return Fatal;
  }
  return DeleteFolderMarker(path);
}

// Without a node, the server is asked: a one-level listing showing any file or subfolder refuses
// the delete, and a failed listing passes its result through.
FileSystem::Result RemoteFileSystemS3::DeleteFolderImpl(const std::string& path) {
  FolderListing listing;
  const Result listed = GetFolderListing(path, &listing);
  if (listed != Succeeded) return listed;
  if (!listing.files.empty() || !listing.folders.empty()) {
    KLOG(Fatal) << "Folder not empty, name: " << path;
    NoteFinding(LastError::kNotEmpty, path);
    return Fatal;
  }
  return DeleteFolderMarker(path);
}

FileSystem::Result RemoteFileSystemS3::DeleteFolderMarker(const std::string& path) {
  // A path made only of slashes, such as "///", would give the marker key "/". It is refused as
  // Fatal here, before KeyOf would return BadName.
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
  // Only a hash of S3 type yields an ETag to guard the copy; any other hash passes an empty
  // string, and MoveObject then copies without that condition.
  return MoveObject(
      from_path, to_path,
      file.GetHash().Type() == SomeHash::S3 ? ETagForm(file.GetHash().GetHashS3()) : std::string());
}

// Renames by copying the source to the target and then deleting the source. copied turns true only
// after the copy's answer names its result, so a caller can tell a failed copy from a copy whose
// source delete failed.
FileSystem::Result RemoteFileSystemS3::MoveObject(const std::string& from_path,
                                                  const std::string& to_path,
                                                  const std::string& etag, bool* copied) {
  if (copied != nullptr) *copied = false;
  if (!Connected()) return Fatal;
  KLOG(Info) << "Renaming remote \"" << from_path << "\" to \"" << to_path << "\"...";
  std::string source, target;
  if (const Result named = KeyOf(from_path, &source); named != Succeeded) return named;
  if (const Result named = KeyOf(to_path, &target); named != Succeeded) return named;
  URLProcessor::Headers headers;
  if (!etag.empty()) {
    // With this header the server copies only if the source's current ETag matches. A source
    // changed since it was listed gets a 412, which CheckResponse maps to Conflict.
    headers.push_back("x-amz-copy-source-if-match:" + etag);
  } else {
    KLOG(Fail) << "Why etag is empty?";
  }
  // The source is the object's whole key, root path included, like the
  // target's address.
  std::string copy_source = "x-amz-copy-source: /" + bucket_ + "/";
  // Slashes are encoded here too: with root "base" and source "a/b" the header becomes
  // "x-amz-copy-source: /<bucket>/base%2Fa%2Fb".
  utils::PercentEncode(root_key_.empty() ? source : root_key_ + "/" + source, &copy_source,
                       /*encode_slash=*/true);
  headers.push_back(std::move(copy_source));
  processor_->PutWithReply(BuildObjectUrl(target), std::string_view(), true, std::string(),
                           headers);
  std::string answer;
  const InputStream::Result read = processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  const url_processor::Result result = processor_->Finish();
  const int status = processor_->LastResponseCode();
  // A stop seen by either the processor or the read returns Stopped before judging, so no failure
  // is recorded.
  if (result == URLProcessor::STOPPED || read == InputStream::kStopped) return Stopped;
  // A copy can fail after its 200 has gone out: the body is then an Error
  // document instead of the copy's result. The source goes only once the
  // answer names the copy made.
  std::string copied_etag;
  if (result == URLProcessor::SUCCEEDED && read == InputStream::kEnd &&
      ParseResultETag(answer, "CopyObject", &copied_etag)) {
    if (copied != nullptr) *copied = true;
    // The move's result is the delete's result; the copy already exists at the target by then.
    return DeleteKey(source);
  }
  Result out = Failed;
  bool counted = false;
  // CheckResponse yields Succeeded for a SUCCEEDED result whose body failed the check, such as an
  // Error document or a truncated read. The next line makes that Failed so the source is kept.
  CheckResponse(result, status, &out, &counted);
  if (out == Succeeded) out = Failed;
  // When CheckResponse has already logged a failure (counted), this line goes out at Info rather
  // than as a second failure line.
  LogAfterJudging(counted,
                  "Should exit, result: " + std::string(url_processor::ResultName(result)) +
                      "Response content: " + log_masking::CapForLog(answer));
  return out;
}

FileSystem::Result RemoteFileSystemS3::MoveFolderImpl(const std::string& from_path,
                                                      const std::string& to_path) {
  KLOG(Fatal) << "Ramaning for folders is not implemented in S3";
  return Fatal;
}

// Makes an object readable by anyone by putting the public-read ACL through the "acl" subresource,
// then returns the object's plain address. A path ending in "/" is refused with a metric, before
// the connection is even checked.
FileSystem::Result RemoteFileSystemS3::GetPublicLink(const std::string& path, std::string* link) {
  if (EndsWithSlash(path)) {
    TallyLogger::instance().SendMetric("not_impl_s3_pub_folder", 1, "");
    KLOG(Special) << "Can't create public link for folder \"" << path << "\".";
    return Fatal;
  }
  if (!Connected()) return Fatal;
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
  if (Judge(result, status, "Should exit on exit, result: ", &out)) return out;
  // The object's own address, root path included and encoded.
  *link = BuildObjectUrl(key).Url();
  return Succeeded;
}

}  // namespace s3
