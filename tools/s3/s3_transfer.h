#ifndef KORVO_TOOLS_S3_S3_TRANSFER_H_
#define KORVO_TOOLS_S3_S3_TRANSFER_H_

// What the verbs of `korvo s3` share: the run's cause line, remote paths,
// the progress bar, and moving one file each way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/tree/file_system.h"
#include "services/s3/file_upload.h"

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

// "korvo: resuming at byte AT of TOTAL (…)" on standard error.
void SayResumed(uint64_t at, uint64_t total);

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

// ---- uploads, as the library's (services/s3/file_upload.h) with a
// progress bar labelled |label| and the cause said.
using s3::UploadETagText;
using s3::UploadSource;
// Hashes |path| (|shown| in messages) in one read; Stopped when |*stop|.
FileSystem::Result HashForUpload(const std::string& path, const std::string& shown,
                                 const std::atomic<bool>* stop, UploadSource* source);
// Whether |path| (|shown| in messages) can be read for an upload.
FileSystem::Result CheckReadable(const std::string& path, const std::string& shown);
FileSystem::Result HashAndUpload(s3::RemoteFileSystemS3* fs, const std::string& local,
                                 const std::string& shown, const std::string& object,
                                 const std::atomic<bool>* stop, int transfers,
                                 const std::string& label,
                                 FileSystem::FileProperties* uploaded = nullptr);
FileSystem::Result Upload(s3::RemoteFileSystemS3* fs, const std::string& local,
                          const std::string& object, UploadSource source, int transfers,
                          const std::string& label,
                          FileSystem::FileProperties* uploaded = nullptr);

}  // namespace korvo

#endif  // KORVO_TOOLS_S3_S3_TRANSFER_H_
