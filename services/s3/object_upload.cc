/*
 * Sends a file to S3, either as one PUT when it is at most kSinglePutLimit bytes or as a multipart
 * upload, and checks the bytes at each step against MD5s the caller computed and against the ETags
 * the server returns. Calls go in order: SetPartDigests (optional) before Open; Open then resumes
 * a session from the shared journal, starts the PUT, or creates the multipart upload. Write
 * streams bytes, opening a part as needed and handing each piece to WriteIntoPart, and Finish
 * completes the PUT or the multipart upload. KeepForResume, Discard and NoteRunningSession decide
 * what the journal in fs_->shared_ holds about an unfinished upload.
 */
#include "services/s3/object_upload.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/hash/digest.h"
#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/log_masking.h"
#include "core/net/url_processor.h"
#include "core/text/cloud_utils.h"
#include "services/s3/list_objects_parser.h"
#include "services/s3/part_digests.h"
#include "services/s3/remote_file_system_s3.h"
#include "services/s3/s3_messages.h"
#include "services/s3/s3_requests.h"

namespace s3 {

using FS = FileSystem;

ObjectUpload::ObjectUpload(RemoteFileSystemS3* fs) : fs_(fs) {}

ObjectUpload::~ObjectUpload() = default;

// The digests are held for the next Open only, indexed by part number minus one; Open takes them,
// and drops them when their count does not match the file's part count.
void ObjectUpload::SetPartDigests(std::vector<HashBase<16>> digests) {
  next_part_digests_ = std::move(digests);
}

FileSystem::Result ObjectUpload::Open(const std::string& path,
                                      FileSystem::FileProperties* properties, uint64_t size,
                                      uint64_t* start_offset) {
  *start_offset = 0;
  // The digests given for this open, and only for it.
  open_part_digests_ = std::move(next_part_digests_);
  // A moved-from vector is not promised to be empty: clearing it makes sure a later Open without
  // SetPartDigests gets no digests.
  next_part_digests_.clear();
  if (!fs_->Connected()) return FS::Fatal;
  std::string key;
  if (const Result named = fs_->KeyOf(path, &key); named != FS::Succeeded) return named;
  open_key_ = key;
  open_hash_ = properties != nullptr ? properties->hash : SomeHash();
  // Digests for another part count cannot describe this file, so they are dropped; no Content-MD5
  // header or resume check then uses them.
  if (open_part_digests_.size() != PartCount(size)) open_part_digests_.clear();
  // The previous file's session is cleared here, so neither TryResume nor CreateMultipartUpload
  // starts from its parts.
  session_.Clear();
  session_key_.clear();
  if (!write_digest_) {
    write_digest_ = std::make_unique<hash_internal::Digest>(hash_internal::DigestKind::kMd5);
  }
  write_digest_->Init();
  // prefix_only makes a resumed upload continue at the end of the contiguous completed parts,
  // which is where Write expects the caller's bytes to start.
  if (TryResume(key, open_hash_, size, /*prefix_only=*/true)) {
    *start_offset = session_.writtenBytes;
    KLOG(Info) << "Resumed upload session for file \"" << key << "\", size = " << size
               << ", offset: " << *start_offset << ".";
    fs_->transfer_state_ = RemoteFileSystemS3::kWriting;
    NoteRunningSession();
    return FS::Succeeded;
  }
  // A zero-byte file also takes this path: Write is never called, and FinishPut checks the ETag
  // against the digest of an empty body.
  if (size <= RemoteFileSystemS3::kSinglePutLimit) {
    single_put_size_ = size;
    put_written_ = 0;
    URLProcessor::Headers headers = {"Content-Type: application/octet-stream"};
    // The server refuses a body that is not the one the caller hashed: a
    // file that changes while it is sent never becomes the object.
    if (open_hash_.Type() == SomeHash::S3 && !open_hash_.GetHashS3().md5.IsZero()) {
      headers.push_back(ContentMd5(open_hash_.GetHashS3().md5));
    }
    // The same precondition header is sent with the completion of a multipart upload.
    if (!fs_->upload_precondition_.empty()) headers.push_back(fs_->upload_precondition_);
    fs_->processor_->Put(fs_->BuildObjectUrl(key), size, true, headers, nullptr);
    fs_->transfer_state_ = RemoteFileSystemS3::kWriting;
    return FS::Succeeded;
  }
  const Result created = CreateMultipartUpload(key, size);
  if (created != FS::Succeeded) {
    // Counted where it failed.
    KLOG(Info) << "Upload session for file \"" << key << "\" not created, result: " << created;
    return created;
  }
  fs_->transfer_state_ = RemoteFileSystemS3::kWriting;
  NoteRunningSession();
  return FS::Succeeded;
}

// A ceiling division. If PartSizeFor gave 8 MiB for a 20 MiB file, (20 + 8 - 1) / 8 = 3 parts.
uint64_t ObjectUpload::PartCount(uint64_t size) {
  const uint64_t part = RemoteFileSystemS3::PartSizeFor(size);
  return (size + part - 1) / part;
}

// Adds up the sizes of the listed parts, with the last part shorter. A part whose number puts its
// start past the end adds nothing. With 20 MiB in 8 MiB parts, parts {1, 3} give 8 + min(8, 20 -
// 16) = 12 MiB.
uint64_t ObjectUpload::BytesInParts(const UploadSession& session) {
  const uint64_t part = RemoteFileSystemS3::PartSizeFor(session.totalSize);
  uint64_t bytes = 0;
  for (const auto& [number, etag] : session.parts) {
    const uint64_t begin = (uint64_t{number} - 1) * part;
    if (begin < session.totalSize) bytes += std::min(part, session.totalSize - begin);
  }
  return bytes;
}

// Takes the journal's session for |key| and keeps it only when the file's hash and size are
// unchanged, every completed part matches the file's current part digest, and the server still has
// the upload. Any mismatch aborts the upload and forgets it.
bool ObjectUpload::TryResume(const std::string& key, const SomeHash& hash, uint64_t size,
                             bool prefix_only) {
  // A missing or zero S3 hash cannot tie a stored session to this file, so nothing is taken from
  // the journal.
  if (hash.Type() != SomeHash::S3 || hash.GetHashS3().IsZero()) return false;
  UploadSession stored;
  if (!fs_->shared_->journal.Take(key, &stored)) return false;
  session_ = std::move(stored);
  // The completed parts in the order of their numbers (an upload with
  // several parts in flight completes them in any order), each with its
  // digest.
  const size_t done = session_.parts.size();
  // A part without a recorded digest cannot be shown to hold the file's bytes, so a session
  // lacking any digest is not resumed.
  bool parts_same = session_.partDigests.size() == done;
  if (parts_same) {
    // Part numbers are sorted through an index array, so each part's ETag and its digest move
    // together and stay paired.
    std::vector<size_t> order(done);
    for (size_t i = 0; i < done; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](size_t a, size_t b) {
      return session_.parts[a].first < session_.parts[b].first;
    });
    UploadSession sorted = session_;
    for (size_t i = 0; i < done; ++i) {
      sorted.parts[i] = session_.parts[order[i]];
      sorted.partDigests[i] = session_.partDigests[order[i]];
    }
    session_ = std::move(sorted);
  }
  // Each part number must lie within the open's digest count, differ from its sorted neighbour (no
  // duplicates), and have a nonzero digest equal to the file's digest for that part. When no
  // digests were given for this open, any completed part fails the check; a session with no
  // completed parts passes.
  for (size_t i = 0; parts_same && i < done; ++i) {
    const uint32_t number = session_.parts[i].first;
    parts_same = number >= 1 && number <= open_part_digests_.size() &&
                 (i == 0 || number != session_.parts[i - 1].first) &&
                 !session_.partDigests[i].IsZero() &&
                 session_.partDigests[i] == open_part_digests_[number - 1];
  }
  // A zero fileHash means the session was noted before the file's hash was known, so the part
  // digests alone decide.
  if (!session_.fileHash.IsZero() && session_.fileHash != hash.GetHashS3()) {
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
    // The upload no longer exists on the server, so there is nothing to abort: its journal entry
    // is dropped and a new upload starts.
    KLOG(Info) << "The server no longer has the upload of \"" << key << "\", a new one starts.";
    fs_->shared_->journal.Forget(key);
    session_.Clear();
    return false;
  } else {
    // The bytes of a part that was only partly sent are lost, so the part starts over from its
    // first byte.
    session_.partSize = 0;
    session_.partWritten = 0;
    session_.partOpen = false;
    if (prefix_only) {
      // Bytes go on in order: from the end of the completed parts that make
      // the file's beginning (the file's end when every part completed, and
      // the upload then only needs its completion); a part past a gap is
      // sent again under its number.
      size_t prefix = 0;
      while (prefix < done && session_.parts[prefix].first == prefix + 1) ++prefix;
      // Example: completed parts {1, 2, 4} give prefix 2. The next part is 3, writing resumes at 2
      // parts' worth of bytes, and part 4 is sent again. The min() with size caps the offset when
      // the last, shorter part is among the completed ones.
      session_.parts.resize(prefix);
      session_.partDigests.resize(prefix);
      session_.nextPartNumber = static_cast<uint32_t>(prefix + 1);
      session_.writtenBytes =
          std::min<uint64_t>(prefix * RemoteFileSystemS3::PartSizeFor(size), size);
    } else {
      session_.writtenBytes = BytesInParts(session_);
    }
    session_key_ = key;
    return true;
  }
  // Reached when the hash, size or part checks failed: the upload cannot become this file, so it
  // is aborted on the server as well as forgotten.
  const std::string upload_id = session_.uploadId;
  session_.Clear();
  fs_->shared_->journal.Forget(key);
  fs_->AbortUpload(key, upload_id);
  return false;
}

// Lists at most one part of the upload. Only a 404 whose error document has the code NoSuchUpload
// counts as gone; any other outcome, a network failure included, counts as still there.
bool ObjectUpload::UploadStillThere(const std::string& key, const std::string& upload_id) {
  std::string query = "max-parts=1&uploadId=";
  utils::PercentEncode(upload_id, &query, /*encode_slash=*/true);
  fs_->processor_->Get(fs_->BuildObjectUrl(key, query), true, true, URLProcessor::Range(), false,
                       {});
  std::string answer;
  fs_->processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  int status = 0;
  fs_->FinishRequest(&status);
  std::string code, message;
  return !(status == 404 && ParseErrorDocument(answer, &code, &message) && code == "NoSuchUpload");
}

// Used after a 404 during the upload. The server has no upload left to abort, so only the journal
// entry and the local session are dropped.
void ObjectUpload::DropDeadSession() {
  KLOG(Fail) << "The server no longer has the upload of \"" << session_key_
             << "\", it is not kept.";
  fs_->NoteFailedRequest(URLProcessor::NOT_FOUND, 404);
  fs_->shared_->journal.Forget(session_key_);
  session_.Clear();
  session_key_.clear();
}

// POSTs "?uploads" for |key| and takes the UploadId from the reply. A reply without an id is noted
// as a bad answer. Part numbering starts at 1.
FileSystem::Result ObjectUpload::CreateMultipartUpload(const std::string& key, uint64_t size) {
  std::string answer;
  // The object's type is set here, for every part alike.
  const Result posted = fs_->PostForReply(fs_->BuildObjectUrl(key, "uploads"), std::string(),
                                          "application/octet-stream", &answer,
                                          "Failed reading reply from S3 api, answer is empty.");
  if (posted != FS::Succeeded) return posted;
  std::string upload_id;
  if (!ParseUploadId(answer, &upload_id)) {
    KLOG(Fail) << "Received no upload id: " << log_masking::CapForLog(answer);
    fs_->NoteFinding(RemoteFileSystemS3::LastError::kBadAnswer, key);
    return FS::Failed;
  }
  session_.Clear();
  session_.uploadId = upload_id;
  session_.nextPartNumber = 1;
  session_.totalSize = size;
  session_key_ = key;
  return FS::Succeeded;
}

// Starts the PUT of part nextPartNumber with |size| bytes, sending Content-MD5 when the open was
// given that part's digest. The part counters are reset here.
void ObjectUpload::OpenPart(uint64_t size) {
  std::string query = "partNumber=" + std::to_string(session_.nextPartNumber) + "&uploadId=";
  // Upload ids are opaque: one holding "+", "/" or "=" must reach the
  // service as it was given.
  utils::PercentEncode(session_.uploadId, &query, /*encode_slash=*/true);
  URLProcessor::Headers headers;
  const size_t index = session_.nextPartNumber - 1;
  if (index < open_part_digests_.size()) headers.push_back(ContentMd5(open_part_digests_[index]));
  fs_->processor_->Put(fs_->BuildObjectUrl(session_key_, query), size, true, headers, nullptr);
  session_.partSize = size;
  session_.partOpen = true;
  session_.partWritten = 0;
  // Each part is hashed on its own, so its digest can be compared with the part's given digest and
  // with its ETag.
  write_digest_->Init();
}

// Writes one chunk that never goes past the end of the open part; Write sizes chunks to make sure
// of that. On any failure it sets |*result|, leaves the part closed and returns false.
bool ObjectUpload::WriteIntoPart(const uint8_t* data, size_t size, Result* result) {
  write_digest_->Update(data, size);
  // Because Write never lets a chunk cross the part's end, this is true exactly when the chunk
  // fills the part.
  const bool completes = session_.partWritten + size >= session_.partSize;
  HashBase<16> sent;
  if (completes) {
    // As with one PUT: the part's last bytes go only when the part is the
    // one that was hashed.
    sent = FinalDigest(write_digest_.get());
    const size_t index = session_.nextPartNumber - 1;
    if (index < open_part_digests_.size() && sent != open_part_digests_[index]) {
      KLOG(Fail) << "The bytes read for part " << session_.nextPartNumber << " of \""
                 << session_key_ << "\" have MD5 " << sent.ToHexString(true) << ", the file had "
                 << open_part_digests_[index].ToHexString(true)
                 << " when it was hashed: the part is abandoned.";
      fs_->NoteFinding(RemoteFileSystemS3::LastError::kSourceChanged, session_key_);
      fs_->AbandonRequest();
      session_.partOpen = false;
      fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
      *result = FS::Conflict;
      return false;
    }
  }
  const OutputStream::Result written =
      fs_->processor_->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  if (written != OutputStream::kAccepted) {
    fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
    session_.partOpen = false;
    int status = 0;
    const url_processor::Result finished = fs_->FinishRequest(&status);
    Result out = FS::Failed;
    // A 404 here means the upload is gone from the server, so its session is dropped rather than
    // stored.
    if (status == 404) {
      DropDeadSession();
      *result = FS::Failed;
      return false;
    }
    if (fs_->Judge(finished, status, "Write failed, should exit, result: ", &out)) {
      // session_ has a nonzero fileHash only when TryResume took it from the journal; such a
      // session is put back so a later run can resume it again.
      if (!session_.fileHash.IsZero()) StoreSession(session_key_, session_);
    } else {
      KLOG(Fatal) << "Failed write file, write result: " << static_cast<int>(written);
      out = FS::Failed;
    }
    *result = out;
    return false;
  }
  if (completes) {
    session_.partOpen = false;
    int status = 0;
    const url_processor::Result finished = fs_->FinishRequest(&status);
    if (status == 404) {
      fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
      DropDeadSession();
      *result = FS::Failed;
      return false;
    }
    // A completed part must answer 200. A 408 is also counted as a metric.
    if (status != 200) {
      KLOG(Fail) << "Writing failed, response code: \"" << status << "\", " << finished << ".";
      fs_->NoteFailedRequest(finished, status);
      if (status == 408) TallyLogger::instance().SendMetric("s3_too_low_upload", 1, "");
      fs_->SetFailReason(finished, -1);
      fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
      *result = finished == URLProcessor::STOPPED ? FS::Stopped : FS::Failed;
      return false;
    }
    const std::string etag = fs_->ResponseHeader("etag");
    if (etag.empty()) {
      KLOG(Fatal) << "Failed to find ETag in answer.";
      fs_->NoteFinding(RemoteFileSystemS3::LastError::kBadAnswer, session_key_);
      fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
      *result = FS::Failed;
      return false;
    }
    // An ETag that is not a plain MD5 is not compared. A plain one must match the MD5 of the bytes
    // sent for the part.
    if (IsPlainMd5(etag) && HashFromETag(etag).md5 != sent) {
      KLOG(Fail) << "Part " << session_.nextPartNumber << " of \"" << session_key_
                 << "\" was stored with ETag " << etag << ", the bytes sent have MD5 "
                 << sent.ToHexString(true) << ".";
      fs_->NoteFinding(RemoteFileSystemS3::LastError::kWrongBytes, session_key_);
      fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
      *result = FS::Failed;
      return false;
    }
    // A part is recorded only after the server confirmed it. parts and partDigests grow together,
    // index by index, and TryResume and the completion's ETag check depend on that pairing.
    session_.parts.emplace_back(session_.nextPartNumber, etag);
    session_.partDigests.push_back(sent);
    ++session_.nextPartNumber;
    session_.writtenBytes += size;
    session_.partWritten += size;
    // The journal learns of each completed part, so a later process can resume from it.
    NoteRunningSession();
    *result = FS::Succeeded;
    return true;
  }
  session_.writtenBytes += size;
  session_.partWritten += size;
  *result = FS::Succeeded;
  return true;
}

// Runs in one of two modes: a single PUT when there is no upload id, and otherwise parts of the
// multipart upload.
FileSystem::Result ObjectUpload::Write(const uint8_t* data, size_t size) {
  if (session_.uploadId.empty()) {
    if (put_written_ + size > single_put_size_) {
      KLOG(Fatal) << "Write overflow; size=" << single_put_size_
                  << ", actual_offset=" << put_written_ + size << ".";
      fs_->AbandonRequest();
      fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
      return FS::Fatal;
    }
    write_digest_->Update(data, size);
    // Example: with a 10-byte PUT written as 6 and then 4 bytes, the second call reaches 10, so
    // the MD5 is finished and compared before those 4 bytes are sent.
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
        fs_->NoteFinding(RemoteFileSystemS3::LastError::kSourceChanged, open_key_);
        fs_->AbandonRequest();
        fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
        return FS::Conflict;
      }
    }
    const OutputStream::Result written =
        fs_->processor_->Write(std::string_view(reinterpret_cast<const char*>(data), size));
    if (written != OutputStream::kAccepted) {
      fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
      Result out = FS::Failed;
      if (fs_->FinishAndJudge("Should exit, result: ", &out)) return out;
      KLOG(Fatal) << "Failed write file, write result: " << static_cast<int>(written);
      return FS::Failed;
    }
    put_written_ += size;
    return FS::Succeeded;
  }
  // More bytes than the declared size end the write as fatal.
  if (session_.writtenBytes + size > session_.totalSize) {
    KLOG(Fatal) << "Write overflow; size=" << session_.totalSize
                << ", actual_offset=" << session_.writtenBytes + size << ".";
    if (fs_->processor_->IsRunningRequest()) {
      fs_->AbandonRequest();
    }
    session_.partOpen = false;
    return FS::Fatal;
  }
  // Example with 8 MiB parts of a 20 MiB file, 6 MiB written and 4 MiB given: a 2 MiB chunk
  // completes part 1. Part 2 then opens with min(20 - 8, 8) = 8 MiB and takes the other 2 MiB.
  while (size > 0) {
    if (!session_.partOpen) {
      OpenPart(std::min<uint64_t>(session_.totalSize - session_.writtenBytes,
                                  RemoteFileSystemS3::PartSizeFor(session_.totalSize)));
    }
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(size, session_.partSize - session_.partWritten));
    Result result = FS::Failed;
    if (!WriteIntoPart(data, chunk, &result)) {
      // Counted where it failed.
      KLOG(Info) << "Failed write upload session data";
      return result;
    }
    data += chunk;
    size -= chunk;
  }
  return FS::Succeeded;
}

FileSystem::Result ObjectUpload::CompleteMultipartUpload(FileSystem::FileProperties* properties) {
  // Completing with bytes missing would make an object that is not the whole file.
  if (session_.writtenBytes != session_.totalSize) {
    KLOG(Special) << "Written only " << session_.writtenBytes << "of " << session_.totalSize
                  << " file, not completing multipart upload.";
    return FS::Failed;
  }
  if (fs_->processor_->IsRunningRequest()) {
    KLOG(Special) << "Http client is running somehow.";
    fs_->AbandonRequest();
  }
  std::string query = "uploadId=";
  utils::PercentEncode(session_.uploadId, &query, /*encode_slash=*/true);
  std::string answer;
  URLProcessor::Headers headers;
  if (!fs_->upload_precondition_.empty()) headers.push_back(fs_->upload_precondition_);
  // The body lists the completed parts in session order, which after a resume and the writes that
  // follow is in ascending part numbers.
  fs_->processor_->Post(fs_->BuildObjectUrl(session_key_, query),
                        BuildCompletionBody(session_.parts), true, "application/xml", headers);
  fs_->processor_->ReadAllTo(&answer, kReadPiece, kMaxPageSize);
  int status = 0;
  const url_processor::Result finished = fs_->FinishRequest(&status);
  // A 404 means the upload was aborted, expired or completed elsewhere, so there is nothing left
  // to resume.
  if (status == 404) {
    // Aborted, expired or completed by another process: nothing to resume.
    DropDeadSession();
    return FS::Failed;
  }
  Result out = FS::Failed;
  if (fs_->Judge(finished, status, "Should exit on fail, result: ", &out)) return out;
  // The ETag of the result; an Error document (S3 may send one after its
  // 200) has none.
  std::string etag;
  if (!ParseResultETag(answer, "CompleteMultipartUpload", &etag)) {
    KLOG(Fail) << "ETag not found in server answer: " << log_masking::CapForLog(answer);
    fs_->NoteFinding(RemoteFileSystemS3::LastError::kBadAnswer, session_key_);
    return FS::Failed;
  }
  // The object's ETag as the service makes it from the parts' digests, or,
  // from servers that give the whole object's MD5, that.
  std::string expected;
  const bool digests_known = session_.partDigests.size() == session_.parts.size() &&
                             std::none_of(session_.partDigests.begin(), session_.partDigests.end(),
                                          [](const HashBase<16>& d) { return d.IsZero(); });
  // A multipart ETag is checked against the one computed from the parts' digests. A plain MD5 ETag
  // is checked against the file's MD5 when that is known. With neither, expected stays empty and
  // no check is made.
  if (!IsPlainMd5(etag) && digests_known) {
    expected = "\"" + MultipartETagText(session_.partDigests) + "\"";
  } else if (IsPlainMd5(etag) && open_hash_.Type() == SomeHash::S3 &&
             !open_hash_.GetHashS3().md5.IsZero()) {
    expected = RemoteFileSystemS3::ETagForm(open_hash_.GetHashS3());
  }
  if (!expected.empty() && expected != etag) {
    KLOG(Fail) << "Uploaded object \"" << session_key_ << "\" has ETag " << etag
               << ", the parts sent make " << expected << ".";
    fs_->NoteFinding(RemoteFileSystemS3::LastError::kWrongBytes, session_key_);
    return FS::Failed;
  }
  ++fs_->shared_->completed_uploads;
  // The caller receives the object's hash as taken from the server's ETag.
  if (properties != nullptr) properties->hash = SomeHash(HashFromETag(etag));
  return FS::Succeeded;
}

FileSystem::Result ObjectUpload::Finish(FileSystem::FileProperties* properties) {
  if (session_.uploadId.empty()) return FinishPut(properties);
  const Result result = CompleteMultipartUpload(properties);
  // The journal entry is dropped only on success; a failed completion keeps the session so
  // KeepForResume or Discard can decide what happens to it.
  if (result == FS::Succeeded) {
    fs_->shared_->journal.Forget(session_key_);
    session_.Clear();
    session_key_.clear();
  }
  return result;
}

FileSystem::Result ObjectUpload::FinishPut(FileSystem::FileProperties* properties) {
  Result out = FS::Failed;
  if (fs_->FinishAndJudge("Should exit on fail, result: ", &out)) return out;
  const std::string etag = fs_->ResponseHeader("etag");
  if (etag.empty()) {
    KLOG(Fail) << "Failed to find ETag in http header of the answer.";
    fs_->NoteFinding(RemoteFileSystemS3::LastError::kBadAnswer, open_key_);
    return FS::Failed;
  }
  // Only a body sent in full is compared. For a zero-byte object Write never ran, so the digest
  // that Open initialised and never fed gives the MD5 of an empty body.
  if (put_written_ == single_put_size_ && IsPlainMd5(etag)) {
    const HashBase<16> sent = single_put_size_ == 0 ? FinalDigest(write_digest_.get()) : put_md5_;
    if (HashFromETag(etag).md5 != sent) {
      KLOG(Fail) << "Uploaded object \"" << open_key_ << "\" has ETag " << etag
                 << ", the bytes sent have MD5 " << sent.ToHexString(true) << ".";
      fs_->NoteFinding(RemoteFileSystemS3::LastError::kWrongBytes, open_key_);
      return FS::Failed;
    }
  }
  ++fs_->shared_->completed_uploads;
  if (properties != nullptr) properties->hash = SomeHash(HashFromETag(etag));
  return FS::Succeeded;
}

void ObjectUpload::Interrupt() {
  if (fs_->processor_->IsRunningRequest()) fs_->AbandonRequest();
  session_.partOpen = false;
}

// Stores a multipart session that is not in the middle of a write, under the file's S3 hash, so a
// later Open can resume it. A session already holding a different file hash is not stored.
void ObjectUpload::KeepForResume(const SomeHash& hash, bool writing) {
  if (hash.Type() != SomeHash::S3) return;
  // A resumed upload already carries its file's hash: stored again under it.
  if (!session_.fileHash.IsZero() && session_.fileHash != hash.GetHashS3()) return;
  // Nothing to resume without a multipart upload, or in the middle of one.
  if (session_.uploadId.empty() || writing) return;
  // A session claiming more bytes written than its total, or one with no total, is not worth
  // storing.
  if (session_.totalSize == 0 || session_.writtenBytes > session_.totalSize) return;
  session_.fileHash = hash.GetHashS3();
  StoreSession(session_key_, std::move(session_));
  session_.Clear();
  session_key_.clear();
}

// Gives up a multipart upload that is not in the middle of a write: its journal entry is forgotten
// and the upload is aborted on the server. With no upload id it does nothing.
void ObjectUpload::Discard(bool writing) {
  if (session_.uploadId.empty() || writing) return;
  const std::string upload_id = session_.uploadId;
  const std::string key = session_key_;
  fs_->shared_->journal.Forget(key);
  session_.Clear();
  session_key_.clear();
  fs_->AbortUpload(key, upload_id);
}

// The journal may evict older sessions to make room. Their uploads are aborted so they do not stay
// on the server.
void ObjectUpload::StoreSession(const std::string& key, UploadSession session) {
  std::vector<std::pair<std::string, UploadSession>> evicted;
  fs_->shared_->journal.Store(key, std::move(session), &evicted);
  for (const auto& [old_key, old] : evicted) fs_->AbortUpload(old_key, old.uploadId);
}

// Notes the running upload in the journal as a later process would resume it: the part counters
// zeroed, and the written bytes recounted from the completed parts alone. Nothing is noted when
// there is no journal path, or when the hash is unknown and hash_pending_ is unset.
void ObjectUpload::NoteRunningSession() {
  const bool hash_known = open_hash_.Type() == SomeHash::S3 && !open_hash_.GetHashS3().IsZero();
  // An upload that began before its file's hash was known is noted too: a
  // later run takes its parts by their digests alone.
  if (!hash_known && !hash_pending_) return;
  if (!fs_->shared_->journal.HasPath()) return;
  // What a later process can resume: the completed parts, under the hash
  // the file had when this upload began.
  UploadSession resumable = session_;
  resumable.fileHash = hash_known ? open_hash_.GetHashS3() : HashS3();
  resumable.partOpen = false;
  resumable.partSize = 0;
  resumable.partWritten = 0;
  resumable.writtenBytes = BytesInParts(resumable);
  fs_->shared_->journal.NoteRunning(session_key_, resumable);
}

// False when the path gives no key or the abort fails; true when nothing was stored or the stored
// session has no upload id.
bool RemoteFileSystemS3::DiscardStoredUpload(const std::string& path) {
  std::string key;
  if (KeyOf(path, &key) != Succeeded) return false;
  UploadSession stored;
  if (!shared_->journal.Take(key, &stored)) return true;
  shared_->journal.Forget(key);
  if (stored.uploadId.empty()) return true;
  return AbortUpload(key, stored.uploadId);
}

// DELETEs the upload by its percent-encoded id, reading and finishing the answer. NO_CONTENT and
// SUCCEEDED count as aborted. An empty id or a missing request object returns false at once.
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

}  // namespace s3
