/*
 * Turns the result and change-type enums into text, and gives the file-system value types their
 * ordering, equality and stream output. The ToString methods and the stream operators all go
 * through Dump or LogToStream, so each type prints the same text everywhere. It also classifies
 * change types by what they affect and checks whether a path string is in canonical form.
 */
#include "core/tree/file_system.h"

#include <ostream>
#include <sstream>

FileSystem::~FileSystem() = default;

const char* FileSystem::ResultToString(Result result) {
  // No default: the compiler warns of a value left without its text.
  switch (result) {
    case Succeeded: return "Succeeded";
    case Stopped: return "Stopped";
    case Failed: return "Failed";
    case Fatal: return "Fatal";
    case Conflict: return "Conflict";
    case Forbidden: return "Forbidden";
    case AuthorizationInvalid: return "Authorization invalid";
    case Blocked: return "Blocked";
    case Outdated: return "Outdated";
    case PublicLinkLimit: return "Public link limit";
    case TooEarlyToProcess: return "Too early to process";
    case TooLargeFile: return "Too large file";
    case NameTooLong: return "Name too long";
    case BadName: return "Bad name";
    case NotPermittedSymlink: return "Not permitted symlink";
    case VirusInfected: return "Virus infected";
    case NoSpace: return "No space";
    case AccessDenied: return "Access denied";
    case ItemMissed: return "Item missed";
  }
  // Reached only for a value outside the named cases, such as an integer cast to Result.
  return "Unknown result";
}

std::ostream& operator<<(std::ostream& out, FileSystem::Result result) {
  return out << FileSystem::ResultToString(result);
}

// Orders by size first and by hash only when sizes tie, so sizes 10 and 20 order by size whatever
// their hashes are.
bool FileSystem::FileHashSize::operator<(const FileHashSize& other) const {
  if (size != other.size) return size < other.size;
  return hash < other.hash;
}

// Hashes count only for a non-empty file: two zero-size files with equal time, inode and flags are
// equal even when one hash is unset.
bool FileSystem::FileProperties::operator==(const FileProperties& other) const {
  return size == other.size && time == other.time && inode == other.inode &&
         readonly == other.readonly && (size == 0 || hash == other.hash);
}

void FileSystem::FileProperties::Dump(std::ostream& out) const {
  // With size 10, time 42, inode 5 and readonly set, this prints "(<hash> 10b 42 ino_5 rdonly)".
  out << "(" << hash.ToDisplayString() << " " << size << "b " << time << " ino_" << inode
      << (readonly ? " rdonly" : "") << ")";
}

std::string FileSystem::FileProperties::ToString() const {
  std::ostringstream out;
  Dump(out);
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const FileSystem::FileProperties& p) {
  p.Dump(out);
  return out;
}

void FileSystem::FolderProperties::Dump(std::ostream& out) const {
  out << "(" << time << " ino_" << inode << (readonly ? " rdonly" : "") << ")";
}

std::string FileSystem::FolderProperties::ToString() const {
  std::ostringstream out;
  Dump(out);
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const FileSystem::FolderProperties& p) {
  p.Dump(out);
  return out;
}

FileSystem::Revision FileSystem::Revision::RevisionNone() {
  Revision none;
  // Only the first byte of each tree id is set; the other bytes stay as Revision's default
  // construction leaves them.
  none.tree_id1.Data()[0] = 0xFF;
  none.tree_id2.Data()[0] = 0xFF;
  return none;
}

const char* FileSystem::Change::TypeToString(Type type) {
  // No default: the compiler warns of a value left without its text.
  switch (type) {
    case FILE_CREATE: return "FILE_CREATE";
    case FILE_DELETE: return "FILE_DELETE";
    case FILE_RENAME: return "FILE_RENAME";
    case FILE_MODIFY: return "FILE_MODIFY";
    case FOLDER_CREATE: return "FOLDER_CREATE";
    case FOLDER_DELETE: return "FOLDER_DELETE";
    case FOLDER_CLEAR: return "FOLDER_CLEAR";
    case FOLDER_RENAME: return "FOLDER_RENAME";
    case FOLDER_UPDATE: return "FOLDER_UPDATE";
    case FILE_OR_FOLDER_DELETE: return "FILE_OR_FOLDER_DELETE";
    case REMOVE: return "REMOVE";
    case RENAME: return "RENAME";
    case REVISION_SET: return "REVISION_SET";
    case FREE_SIZE_SET: return "FREE_SIZE_SET";
    case TOTAL_SIZE_SET: return "TOTAL_SIZE_SET";
    case TOTAL_SIZE_INCREASE: return "TOTAL_SIZE_INCREASE";
    case TOTAL_SIZE_DECREASE: return "TOTAL_SIZE_DECREASE";
    case USED_SIZE_INCREASE: return "USED_SIZE_INCREASE";
    case USED_SIZE_DECREASE: return "USED_SIZE_DECREASE";
    case EXPORT: return "EXPORT";
    case UNSHARE: return "UNSHARE";
    case MOUNT: return "MOUNT";
    case UNMOUNT: return "UNMOUNT";
    case SET_OWNER: return "SET_OWNER";
    case ADD_USER: return "ADD_USER";
    case DELETE_USER: return "DELETE_USER";
    case GRANT_ACCESS: return "GRANT_ACCESS";
    case ORIGIN: return "ORIGIN";
    case DUMMY: return "DUMMY";
  }
  return "Unknown type";
}

bool FileSystem::Change::IsFileChange() const {
  // FILE_OR_FOLDER_DELETE is not counted here; only the four FILE_ types are.
  return type == FILE_CREATE || type == FILE_DELETE || type == FILE_RENAME ||
         type == FILE_MODIFY;
}

bool FileSystem::Change::AffectsTreeInfo(const TreeId& main) const {
  switch (type) {
    case EXPORT:
    case UNSHARE:
    case UNMOUNT:
    case GRANT_ACCESS:
      return true;
    case FREE_SIZE_SET:
    case TOTAL_SIZE_SET:
    case TOTAL_SIZE_INCREASE:
    case TOTAL_SIZE_DECREASE:
      // Size changes affect the tree info only when they belong to a tree other than |main|.
      return treeId != main;
    default:
      return false;
  }
}

void FileSystem::Change::LogToStream(std::ostream& out) const {
  // Type and quoted path are always written; each later field appears only when it differs from
  // its empty or zero value. For example, FILE_MODIFY of "a/b" with size 5 and nothing else set
  // prints: FILE_MODIFY "a/b", size=5.
  out << TypeToString(type) << " \"" << path << "\"";
  if (!path2.empty()) out << ", path2=\"" << path2 << "\"";
  if (size != 0) out << ", size=" << size;
  if (!hash.IsEmpty()) out << ", hash=" << hash.ToDisplayString();
  if (!treeId.IsEmpty()) out << ", treeid:" << treeId.ToHexString();
  if (revision != 0) out << ", rev:" << revision;
}

std::string FileSystem::Change::ToString() const {
  std::ostringstream out;
  LogToStream(out);
  return out.str();
}

bool FileSystem::IsCanonicalPath(std::string_view path) {
  // A lone "/" fails here on its trailing slash, so the path is never empty after the leading
  // slash is dropped below.
  if (path.empty() || path.back() == '/') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  // Because doubled slashes are refused here, every component the loop sees is non-empty.
  if (path.find("//") != std::string_view::npos) return false;
  if (path.front() == '/') path.remove_prefix(1);
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    // "/a/./b" and "a/../b" fail here, while "/a/b" passes.
    if (component == "." || component == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

bool FileSystem::IsRelativeCanonicalPath(std::string_view path) {
  // front() is reached only after IsCanonicalPath has refused an empty path.
  return IsCanonicalPath(path) && path.front() != '/';
}

bool FileSystem::HasSomethingChanged(Change::Type type) {
  // True for file and folder creates, deletes, renames, modifies and updates, and for REMOVE and
  // RENAME; FOLDER_CLEAR, FILE_OR_FOLDER_DELETE and every size, sharing and user type give false.
  switch (type) {
    case Change::FILE_CREATE:
    case Change::FILE_DELETE:
    case Change::FILE_RENAME:
    case Change::FILE_MODIFY:
    case Change::FOLDER_CREATE:
    case Change::FOLDER_DELETE:
    case Change::FOLDER_RENAME:
    case Change::FOLDER_UPDATE:
    case Change::REMOVE:
    case Change::RENAME:
      return true;
    default:
      return false;
  }
}
