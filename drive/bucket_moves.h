#ifndef KORVO_DRIVE_BUCKET_MOVES_H_
#define KORVO_DRIVE_BUCKET_MOVES_H_

#include <functional>
#include <set>
#include <string>

namespace drive {

class FileSystemPool;

// The object |path| goes, and whatever an upload had sent under its name;
// one already gone counts as deleted. 0 or an errno value.
int DeleteObject(FileSystemPool* pool, const std::string& path);

// Moves every key below the folder |from| to |to| in the bucket, several
// copies at once, then the folders' markers; a key that went meanwhile is
// skipped. The files |queued| (relative to |from|) are only deleted: the
// queue uploads their content under the new name, and a copy there could
// land after it. A key whose content moved but whose delete failed (a
// marker's is "DIR/") goes to |owe| with the delete's errno value; |owe|
// answers 0 once the delete is kept to be done later. 0 or an errno value;
// what moved stays moved, and a second call goes on from there.
using OweDeleteFn = std::function<int(const std::string& key, int error)>;
int MoveFolderKeys(FileSystemPool* pool, const std::string& from, const std::string& to,
                   const std::set<std::string>& queued, const OweDeleteFn& owe);

}  // namespace drive

#endif  // KORVO_DRIVE_BUCKET_MOVES_H_
