#ifndef KORVO_TOOLS_S3_TRANSFER_H_
#define KORVO_TOOLS_S3_TRANSFER_H_

// What the verbs of `korvo s3` share: the run's cause line, remote paths,
// the progress bar, and moving one file each way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hash/hashes.h"
#include "core/tree/file_system.h"

namespace s3 {
class RemoteFileSystemS3;
}

namespace korvo {

// ---- the cause: "korvo: [PREFIX]<cause>" on standard error, once per run
// (or once per file of a folder run, each after StartCause). The state is
// the calling thread's: a folder run copies files on several.
void Cause(const std::string& text);
bool CauseSaid();
// A new cause may be said, after |prefix| ("PATH: " in a folder run).
void StartCause(const std::string& prefix);
// The calling thread's causes go to |*into| (the last one said) instead of
// standard error while |into| is set; null ends it.
void CaptureCauses(std::string* into);

// ---- remote paths. "a/b/" → "a/b": the path of an item relative to the
// root.
std::string Trimmed(std::string path);
std::string ParentOf(const std::string& path);
std::string NameOf(const std::string& path);
// The folder and the name of a local path.
void SplitLocal(const std::string& path, std::string* folder, std::string* name);

// Whether the one-level listing of |path|'s folder shows it as a folder
// (*folder) or as a file (*file).
FileSystem::Result ItemKind(s3::RemoteFileSystemS3* fs, const std::string& path, bool* folder,
                            bool* file);
// The properties of the file at |path| (its version included); Conflict
// (the cause said) when there is none.
FileSystem::Result FindFile(s3::RemoteFileSystemS3* fs, const std::string& path,
                            FileSystem::FileProperties* props);

// |n| bytes in binary units with one decimal: "512 B", "15.0 MiB".
std::string HumanBytes(uint64_t n);

// Whether the bars made from now on are drawn (on a terminal): not while
// several files go at once.
void ShowFileBars(bool shown);

// A one-line progress bar on a terminal: percent, bytes, rate, time left,
// after its label when there is one.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label = std::string());
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The transfer's own reports; |total| is the file's size.
  void Report(uint64_t done, uint64_t total);
  void SetLabel(std::string label) { label_ = std::move(label); }

 private:
  const bool shown_;
  std::string label_;
  bool drawn_ = false;
  bool started_ = false;
  uint64_t first_done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// ---- one file each way.
// How many bytes of an object went to standard output in this run.
uint64_t StdoutBytes();
// The object at |source| (of |props|, its version) to standard output,
// checked as a download into a file is.
FileSystem::Result GetToStdout(s3::RemoteFileSystemS3* fs, const std::string& source,
                               FileSystem::FileProperties props);
// The object at |source| (of |props|) into the local file |target|
// (replaced when there), through a temporary file; the bar shows |label|.
FileSystem::Result Download(s3::RemoteFileSystemS3* fs, const std::string& source,
                            FileSystem::FileProperties props, const std::string& target,
                            const std::string& label);

// A local file as S3 hashes it, with the digest of each part of a multipart
// upload.
struct UploadSource {
  SomeHash hash;
  uint64_t size = 0;
  std::vector<HashBase<16>> part_digests;
};
// Hashes |path| (|shown| in messages) in one read; Stopped when |*stop|.
FileSystem::Result HashForUpload(const std::string& path, const std::string& shown,
                                 const std::atomic<bool>* stop, UploadSource* source);
// Whether |path| (|shown| in messages) can be read for an upload; the cause
// is said when not.
FileSystem::Result CheckReadable(const std::string& path, const std::string& shown);
// Hashes and uploads the local file |local| (|shown| in messages) to
// |object|, as HashForUpload and Upload do, except that a file larger than
// one PUT starts its upload while it is hashed: each part goes out once the
// hashing gave its digest.
FileSystem::Result HashAndUpload(s3::RemoteFileSystemS3* fs, const std::string& local,
                                 const std::string& shown, const std::string& object,
                                 const std::atomic<bool>* stop, int transfers,
                                 const std::string& label,
                                 FileSystem::FileProperties* uploaded = nullptr);
// The text an object of |size| bytes uploaded as `korvo s3 put` does has as
// its ETag's: its MD5, or for a multipart upload the MD5 of the parts' MD5s
// and "-N".
std::string UploadETagText(const UploadSource& source);
// Uploads the local file |local| (hashed as |source|) to |object|: one PUT,
// or a multipart upload with up to |transfers| parts in flight, resuming an
// interrupted one of the same bytes. |*uploaded| (when given) receives the
// object's properties, its version included.
FileSystem::Result Upload(s3::RemoteFileSystemS3* fs, const std::string& local,
                          const std::string& object, UploadSource source, int transfers,
                          const std::string& label,
                          FileSystem::FileProperties* uploaded = nullptr);

}  // namespace korvo

#endif  // KORVO_TOOLS_S3_TRANSFER_H_
