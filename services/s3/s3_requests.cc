// The request helpers of the S3 file system: object addresses, keys, the
// one place where a request's outcome becomes a result, and finishing,
// abandoning and posting requests.

#include "services/s3/s3_requests.h"

#include <cctype>

#include "core/hash/digest.h"
#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/http_headers.h"
#include "core/net/url_processor.h"
#include "core/text/cloud_utils.h"
#include "services/s3/list_objects_parser.h"
#include "services/s3/remote_file_system_s3.h"
#include "services/s3/s3_messages.h"

namespace s3 {

// Only the ends are trimmed: "//a/b/" gives "a/b", and inner slashes stay.
std::string StripSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

bool IsPlainMd5(const std::string& etag) { return !HashFromETag(etag).md5.IsZero(); }

HashBase<16> FinalDigest(hash_internal::Digest* digest) {
  HashBase<16> md5;
  digest->Final(md5.data);
  return md5;
}

std::string ContentMd5(const HashBase<16>& md5) {
  return "Content-MD5: " +
         ::ConvertToBase64(std::string(reinterpret_cast<const char*>(md5.data), 16));
}

// counted means CheckResponse has already logged a failure, so this follow-up line is logged at
// Info rather than as a second failure.
void LogAfterJudging(bool counted, const std::string& line) {
  if (counted) {
    KLOG(Info) << line;
  } else {
    KLOG(Fail) << line;
  }
}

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
  bool counted = false;
  return CheckResponse(result, status, out, &counted);
}

RemoteFileSystemS3::LastError RemoteFileSystemS3::ErrorOfRequest(URLProcessor* processor,
                                                                 url_processor::Result result,
                                                                 int status) {
  LastError error;
  error.exchange = result;
  // A negative status, meaning no HTTP answer came back, is stored as 0.
  error.http_status = status > 0 ? status : 0;
  if (processor == nullptr) return error;
  error.exchange_error = processor->LastExchangeError();
  error.timeout_seconds = processor->GetTimeout();
  // Only for 4xx and 5xx answers is the body read as an Error document for its Code and Message.
  if (status >= 400) ParseErrorDocument(processor->LastErrorBody(), &error.code, &error.message);
  return error;
}

void RemoteFileSystemS3::NoteFailedRequest(url_processor::Result result, int status) {
  last_error_ = ErrorOfRequest(processor_.get(), result, status);
}

// The whole record is replaced, so the exchange details of an earlier request are dropped.
void RemoteFileSystemS3::NoteFinding(LastError::Finding finding, const std::string& item) {
  last_error_ = LastError();
  last_error_.finding = finding;
  last_error_.item = item;
}

void RemoteFileSystemS3::RefuseKey(KeyError error, const std::string& key) {
  key_error_ = error;
  NoteFinding(LastError::kKeyRefused, key);
}

const char* RemoteFileSystemS3::KeyErrorMeaning(int key_error) {
  switch (key_error) {
    case kNonEmptyFolderMarker: return "a folder marker (a key ending in '/') with content";
    case kDoubleSlash: return "an empty segment ('//')";
    case kFileKeyEndsWithSlash: return "a file's key ending in '/'";
    case kPrefixWithoutSlash: return "a folder prefix without its '/'";
    case kInvalidObject: return "a record that is no valid object";
    default: return "no key error";
  }
}

// Maps a request outcome to a result, returning true when the caller should stop with *out. The
// order matters: a stop is checked first, then a refusal, then conflicts, then success. So a
// SUCCEEDED result with status 404 is a Conflict, and 412 covers a failed copy-source-if-match.
bool RemoteFileSystemS3::CheckResponse(url_processor::Result result, int status, Result* out,
                                       bool* counted) {
  *counted = false;
  SetFailReason(result, -1);
  // A stop is recorded here as a failed request too, before being turned into Stopped below.
  if (result != URLProcessor::SUCCEEDED && result != URLProcessor::CREATED) {
    NoteFailedRequest(result, status);
  }
  TallyLogger::instance().SendIfNetworkError(result, "remote", status, "");
  if (result == URLProcessor::STOPPED) {
    KLOG(Info) << "Stopped.";
    // A stop asked for is not a failure of the service.
    *out = Stopped;
    return true;
  }
  if (result == URLProcessor::FORBIDDEN) {
    // A FORBIDDEN outcome with a status other than 403 is still AuthorizationInvalid, but it is
    // logged as Fatal and counted.
    if (status != 403) {
      KLOG(Fatal) << "Invalid response code: " << status;
      *counted = true;
    }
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
  *counted = true;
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
    NoteFinding(LastError::kBadName, path);
    key->clear();
    return BadName;
  }
  MapPathToRemote(key);
  return Succeeded;
}

bool RemoteFileSystemS3::Connected() {
  // Needs both a processor and a transfer state other than kClosed; otherwise it records a
  // kNotConnected finding.
  if (processor_ && transfer_state_ != kClosed) return true;
  KLOG(Fatal) << "Not connected.";
  NoteFinding(LastError::kNotConnected, std::string());
  return false;
}

std::string LoweredHeader(const std::string& headers, const std::string& name) {
  std::string value = GetValueFromHTTPHeaders(headers, name, /*first_only=*/false);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

// True for KMS encryption ("aws:kms" or "aws:kms:dsse") or when an SSE-C algorithm header is
// present. Any other value, or no header, gives false.
bool EncryptedWithOwnKey(const std::string& headers) {
  const std::string encryption = LoweredHeader(headers, "x-amz-server-side-encryption");
  return encryption == "aws:kms" || encryption == "aws:kms:dsse" ||
         !LoweredHeader(headers, "x-amz-server-side-encryption-customer-algorithm").empty();
}

std::string RemoteFileSystemS3::ResponseHeader(const std::string& name) const {
  return LoweredHeader(response_headers_, name);
}

// Reads the status right after Finish, so it belongs to the request just finished.
url_processor::Result RemoteFileSystemS3::FinishRequest(int* status) {
  const url_processor::Result result = processor_->Finish();
  *status = processor_->LastResponseCode();
  return result;
}

bool RemoteFileSystemS3::Judge(url_processor::Result result, int status, const char* stop_line,
                               Result* out, const std::string& tail) {
  bool counted = false;
  if (!CheckResponse(result, status, out, &counted)) return false;
  LogAfterJudging(counted, stop_line + std::string(url_processor::ResultName(result)) + tail);
  return true;
}

bool RemoteFileSystemS3::FinishAndJudge(const char* stop_line, Result* out) {
  int status = 0;
  const url_processor::Result result = FinishRequest(&status);
  return Judge(result, status, stop_line, out);
}

// Stops the request and finishes it, ignoring the outcome, so the processor is freed for the next
// request; then it restarts the processor unless a stop was asked for.
void RemoteFileSystemS3::AbandonRequest() {
  processor_->Stop();
  int status = 0;
  FinishRequest(&status);
  RestartUnlessStopped();
}

void RemoteFileSystemS3::RestartUnlessStopped() {
  // processor_ and stop_requested_ are read under processor_mutex_, so a restart is not started
  // after a stop has been requested.
  std::lock_guard<std::mutex> lock(processor_mutex_);
  if (processor_ && !stop_requested_) processor_->Start();
}

FileSystem::Result RemoteFileSystemS3::PostForReply(const DispatcherUrl& url,
                                                    const std::string& body,
                                                    const std::string& content_type,
                                                    std::string* answer, const char* empty_answer) {
  // The answer is read in full before FinishAndJudge. A request Judge lets through with an empty
  // body is still Failed, logged with the caller's message.
  processor_->Post(url, body, true, content_type, {});
  processor_->ReadAllTo(answer, kReadPiece, kMaxPageSize);
  Result out = Failed;
  if (FinishAndJudge("Should exit on fail, result: ", &out)) return out;
  if (answer->empty()) {
    KLOG(Fail) << empty_answer;
    NoteFinding(LastError::kBadAnswer, std::string());
    return Failed;
  }
  return Succeeded;
}

std::string RemoteFileSystemS3::ETagForm(const HashS3& hash) {
  // With an MD5 present, the result is the quoted lower-case hex form, as in "\"<32 hex
  // digits>\"". Otherwise the stored etag is returned as it is.
  if (!hash.md5.IsZero()) return "\"" + hash.md5.ToHexString(/*lowercase=*/true) + "\"";
  return hash.etag;
}

}  // namespace s3
