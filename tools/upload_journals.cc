/*
 * Finds and opens the journal file that lets an interrupted upload resume. Its path lies in an
 * "uploads" folder under the application data location and is named after the given name plus a
 * tag hashed from the account's domain, bucket, root and access key, so accounts with different
 * endpoints do not share a file. OpenUploadJournal hands that path to the shared journal and
 * reports on standard error when it cannot be used or was set aside as damaged.
 */
#include "tools/upload_journals.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cstdio>

#include "core/auth/auth_cookie_s3.h"
#include "services/s3/remote_file_system_factory_s3.h"
#include "tools/accounts.h"

namespace korvo {

std::string UploadJournalPath(const std::string& name, const S3Account& account) {
  const QString uploads =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/uploads";
  // An empty path tells the caller that no journal can be kept.
  if (!QDir().mkpath(uploads)) {
    std::fprintf(stderr, "korvo: cannot make the folder '%s'\n", uploads.toUtf8().constData());
    return std::string();
  }
  // Limits the folder to its owner.
  QFile::setPermissions(uploads,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Fields separated by a byte no field holds.
  const std::string identity = account.credential->Domain() + '\n' +
                               account.credential->Bucket() + '\n' + account.root + '\n' +
                               account.credential->AccessKeyId();
  // The first 16 hex digits of the identity's SHA-256; the name "main" gives "main.<16 hex>.json".
  const std::string tag =
      QCryptographicHash::hash(QByteArray::fromStdString(identity), QCryptographicHash::Sha256)
          .toHex()
          .left(16)
          .toStdString();
  return (uploads + "/").toStdString() + name + "." + tag + ".json";
}

bool OpenUploadJournal(const std::string& name, const S3Account& account,
                       s3::RemoteFileSystemS3SharedData* shared) {
  const std::string path = UploadJournalPath(name, account);
  if (path.empty()) return false;
  std::string moved;
  if (!shared->journal.SetPath(path, &moved)) {
    std::fprintf(stderr, "korvo: the upload journal '%s' cannot be used\n", path.c_str());
    return false;
  }
  if (!moved.empty()) {
    std::fprintf(stderr,
                 "korvo: the upload journal '%s' was damaged; it was moved to '%s' and the "
                 "uploads it held cannot be resumed\n",
                 path.c_str(), moved.c_str());
  }
  return true;
}

}  // namespace korvo
