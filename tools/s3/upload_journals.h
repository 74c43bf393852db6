#ifndef KORVO_TOOLS_S3_UPLOAD_JOURNALS_H_
#define KORVO_TOOLS_S3_UPLOAD_JOURNALS_H_

#include <string>

namespace s3 {
struct RemoteFileSystemS3SharedData;
}

namespace korvo {

struct NetworkOptions;
struct S3Account;

// Where the interrupted uploads of the account |name| are kept:
// ~/.local/share/korvo/uploads/NAME.<identity>.json, the identity being a
// digest of the endpoint, bucket, root path and access key id, so that an
// account re-added under the same name for another bucket never resumes the
// old one's uploads. Makes the folder (mode 0700); "" (said on stderr) when
// it cannot.
std::string UploadJournalPath(const std::string& name, const S3Account& account);

// Opens the account's journal in |shared|; a damaged one is moved aside and
// said so on stderr. False (said on stderr) when the journal cannot be used.
bool OpenUploadJournal(const std::string& name, const S3Account& account,
                       s3::RemoteFileSystemS3SharedData* shared);

// Aborts on the server every interrupted upload the S3 account |name| keeps
// (best effort: one that cannot be aborted is said on stderr) and removes
// its journal, for an account that goes away. Needs the account's keys, so
// it runs before the account is removed.
void DiscardStoredUploads(const std::string& name, const NetworkOptions& network);

}  // namespace korvo

#endif  // KORVO_TOOLS_S3_UPLOAD_JOURNALS_H_
