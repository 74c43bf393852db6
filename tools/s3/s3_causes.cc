/*
 * Turns the failure record the S3 file system keeps into one English sentence. DescribeS3Failure
 * picks a single source in fixed order: a stop, then the library's own finding, then an HTTP error
 * status, then a transport error code, then a general network failure, and last the bare result
 * name. Each source has a helper that folds in the endpoint, bucket, verb or item from S3Context.
 */
#include "tools/s3/s3_causes.h"

#include "core/net/exchange_error.h"

namespace korvo {
namespace {

using LastError = s3::RemoteFileSystemS3::LastError;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// "(404 NoSuchKey)", or "(404)" without an error document.
std::string StatusTag(const LastError& error) {
  std::string tag = "(" + std::to_string(error.http_status);
  if (!error.code.empty()) tag += " " + error.code;
  return tag + ")";
}

std::string DescribeFinding(const LastError& error, int key_error, const S3Context& context) {
  // A finding that names no item falls back to the path the run was about.
  const std::string item = error.item.empty() ? context.item : error.item;
  switch (error.finding) {
    case LastError::kMissing: return "the object " + Quoted(item) + " does not exist";
    case LastError::kChanged: return "the object changed while it was read";
    case LastError::kSourceChanged: return "the file changed while it was uploaded";
    case LastError::kNotEmpty: return "the folder " + Quoted(item + "/") + " is not empty";
    case LastError::kBadName: return "the path " + Quoted(item) + " names no item";
    case LastError::kWrongBytes:
      return "the bytes do not match their digest: the transfer was damaged on the way";
    case LastError::kBadAnswer: return "the server gave an answer that no S3 service gives";
    case LastError::kKeyRefused:
      // Only the refused key itself is quoted here, with the library's meaning of key_error when
      // it is nonzero, else a name clash.
      return "the listing stopped at the key " + Quoted(error.item) + ": " +
             (key_error != 0 ? s3::RemoteFileSystemS3::KeyErrorMeaning(key_error)
                             : "a name that clashes with another item of its folder");
    case LastError::kNotConnected: return "not connected";
    case LastError::kNoFinding: break;
  }
  // kNoFinding yields an empty text; DescribeS3Failure never asks for it.
  return std::string();
}

std::string DescribeAnswer(const LastError& error, const S3Context& context) {
  const std::string& code = error.code;
  const std::string tag = StatusTag(error);
  // Specific codes come before bare statuses, so a SignatureDoesNotMatch sent with 403 gets its
  // secret-key hint instead of the plain access-denied line.
  if (code == "NoSuchBucket")
    return "the bucket " + Quoted(context.bucket) + " does not exist " + tag;
  if (code == "NoSuchKey") {
    return context.item.empty() ? "the object does not exist " + tag
                                : "the object " + Quoted(context.item) + " does not exist " + tag;
  }
  if (code == "NoSuchUpload") {
    return "the server no longer has the interrupted upload " + tag +
           "; run the command again to upload anew";
  }
  if (code == "SignatureDoesNotMatch") return "access denied " + tag + ": check the secret key";
  if (code == "InvalidAccessKeyId") return "access denied " + tag + ": check the access key id";
  if (error.http_status == 403) return "access denied " + tag;
  // Status or code alone is enough, so a 501 without an error document and NotImplemented under
  // another status read alike. The verb "link" names public links.
  if (error.http_status == 501 || code == "NotImplemented") {
    const std::string what = context.verb == "link" ? "public links" : "this request";
    return "the server does not support " + what + " " + tag;
  }
  if (error.http_status == 412 || code == "PreconditionFailed") {
    return "the object changed meanwhile " + tag;
  }
  // Status 503 with code SlowDown, for example, gives "the server is busy (503 SlowDown): try
  // again later".
  if (error.http_status == 503 || code == "SlowDown") {
    return "the server is busy " + tag + ": try again later";
  }
  // A 404 with an unknown code, or none, reaches here only after NoSuchBucket and NoSuchKey were
  // ruled out.
  if (error.http_status == 404) return "not found " + tag;
  // Any other status of 400 or more lands here, with the server's message appended when the answer
  // had one.
  std::string text = "the server refused the request " + tag;
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

std::string DescribeExchange(const LastError& error, const S3Context& context) {
  using url_processor::ExchangeFailure;
  switch (url_processor::ClassifyExchangeError(error.exchange_error)) {
    case ExchangeFailure::kUnknownHost:
      return "the host of " + Quoted(context.endpoint) + " is not known";
    case ExchangeFailure::kUnknownProxy: return "the proxy's host is not known";
    case ExchangeFailure::kRefused: return "connection refused by " + Quoted(context.endpoint);
    case ExchangeFailure::kTimedOut:
      return "timed out after " + std::to_string(error.timeout_seconds) + " s";
    case ExchangeFailure::kUntrusted:
      return "the server's certificate is not trusted: give --ca-file or --insecure";
    case ExchangeFailure::kBadCaFile: return "the CA file cannot be read";
    case ExchangeFailure::kHandshake: return "the TLS handshake failed";
    case ExchangeFailure::kLost: return "the connection was lost";
    // kNone and kOther fall through to the library's text for the raw error code.
    case ExchangeFailure::kNone:
    case ExchangeFailure::kOther: break;
  }
  return url_processor::ExchangeErrorText(error.exchange_error);
}

}  // namespace

std::string DescribeS3Failure(const LastError& error, int key_error, FileSystem::Result result,
                              const S3Context& context) {
  // A stop wins over any error recorded, since requests cut off by a stop would otherwise be
  // reported as failures.
  if (result == FileSystem::Stopped || error.exchange == url_processor::STOPPED) {
    return "stopped";
  }
  if (error.finding != LastError::kNoFinding) return DescribeFinding(error, key_error, context);
  // An HTTP status of 400 or more is preferred over a transport error code.
  if (error.http_status >= 400) return DescribeAnswer(error, context);
  if (error.exchange_error != 0) return DescribeExchange(error, context);
  if (url_processor::IsNetworkError(error.exchange)) return "the network failed";
  // With nothing recorded, only the result's name is left, and the log is pointed to.
  return std::string("the operation failed: ") + FileSystem::ResultToString(result) +
         " (the log has the details)";
}

}  // namespace korvo
