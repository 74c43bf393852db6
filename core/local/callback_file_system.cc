/*
 * Gives the callback vocabulary its out-of-line parts: text names and stream operators for the
 * result and access-mode enums and for the request initiator, a PathInfo dump, the base answers of
 * CallbackFileSystem's virtual queries, a masked comparison of a tree node against disk-reported
 * properties, and LockedTree's lock release. Only the comparison and the release touch nodes or
 * locks; the rest formats text or returns fixed answers.
 */
#include "core/local/callback_file_system.h"

#include <ostream>

#include "core/infra/logger.h"
#include "core/local/std_q_read_write_lock_adapter.h"
#include "core/tree/file_tree.h"

// An id-form Path points here, so PathString() always has a live string to return.
const std::string FileSystemCallbacks::Path::kEmptyString;

// A pure virtual destructor still needs a body, because every derived destructor calls it.
FileSystemCallbacks::~FileSystemCallbacks() = default;

const char* FileSystemCallbacks::CallbackResultToStr(CallbackResult result) {
  switch (result) {
    case OK: return "OK";
    case FAILED: return "FAILED";
    case NOT_FOUND: return "NOT_FOUND";
    case IO_ERROR: return "IO_ERROR";
    case BAD_HANDLE: return "BAD_HANDLE";
    case NOT_A_DIRECTORY: return "NOT_A_DIRECTORY";
    case NOT_A_FILE: return "NOT_A_FILE";
    case NO_SPACE_LEFT: return "NO_SPACE_LEFT";
    case CONTINUE: return "CONTINUE";
    case END_OF_FILE: return "END_OF_FILE";
    case IN_USE_BY_OTHERS: return "IN_USE_BY_OTHERS";
    case ALREADY_EXISTS: return "ALREADY_EXISTS";
    case NOT_FOR_WRITING: return "NOT_FOR_WRITING";
    case NOT_FOR_READING: return "NOT_FOR_READING";
    case ACCESS_DENIED: return "ACCESS_DENIED";
    case NAME_TOO_LONG: return "NAME_TOO_LONG";
    case NAME_INVALID: return "NAME_INVALID";
    case DIRECTORY_NOT_EMPTY: return "DIRECTORY_NOT_EMPTY";
    case FILE_TOO_BIG: return "FILE_TOO_BIG";
    case DISK_UNAVAILABLE: return "DISK_UNAVAILABLE";
    case READ_ONLY: return "READ_ONLY";
    case ASYNC: return "ASYNC";
    case VIRUS_INFECTED: return "VIRUS_INFECTED";
    case BLOCKED: return "BLOCKED";
  }
  // Reached for a value outside the enum, such as an int32_t of 24 cast to CallbackResult.
  return "!UNKNOWN!";
}

const char* FileSystemCallbacks::AccessModeToStr(AccessMode mode) {
  switch (mode) {
    case DIRECTORY: return "DIRECTORY";
    case READING: return "READING";
    case WRITING: return "WRITING";
    case READ_WRITE: return "READ_WRITE";
  }
  return "UNKNOWN";
}

void FileSystemCallbacks::PathInfo::Dump(std::ostream& out) const {
  if (is_directory) {
    out << (is_root ? "{root" : "{directory") << " ino_" << inode << " t=" << time;
  } else {
    // Only files print their size; directories and the root print inode and time alone.
    out << "{file ino_" << inode << " s=" << size << " t=" << time;
  }
  if (readonly) out << " rdonly";
  if (hidden) out << " hid";
  out << "}";
}

std::ostream& operator<<(std::ostream& out, FileSystemCallbacks::CallbackResult result) {
  return out << FileSystemCallbacks::CallbackResultToStr(result);
}

std::ostream& operator<<(std::ostream& out, FileSystemCallbacks::AccessMode mode) {
  return out << FileSystemCallbacks::AccessModeToStr(mode);
}

std::ostream& operator<<(std::ostream& out,
                         const FileSystemCallbacks::CallbackInitiator& initiator) {
  // is_self wins over a process name, which wins over the bare pid.
  if (initiator.is_self) return out << " [self] ";
  if (initiator.process_name) {
    return out << " [" << *initiator.process_name << ":" << initiator.pid << "] ";
  }
  return out << " [pid" << initiator.pid << "] ";
}

CallbackFileSystem::~CallbackFileSystem() = default;

bool CallbackFileSystem::SwitchToReadonly() {
  KLOG(Fatal) << "Not implemented.";
  return false;
}

bool CallbackFileSystem::SwitchToReadWrite() {
  KLOG(Fatal) << "Not implemented.";
  return false;
}

bool CallbackFileSystem::IsDriverSignatureValid() { return true; }

bool CallbackFileSystem::IsMountedForAllUsers() { return false; }

DiskQueries::~DiskQueries() = default;

bool DiskQueries::FileProps::CheckMasked(const FileNode* node, FileSystem::FileProperties props,
                                         unsigned mask) {
  // Each set bit is tested in turn and the first disagreement returns false; a mask of NONE
  // returns true. For example, mask SIZE|TIME with sizes 10 and 10 but times 7 and 8 fails at the
  // TIME test.
  if ((mask & SIZE) != 0 && node->GetSize() != props.size) return false;
  // Emptiness is judged by props.size, not by the node's size.
  if ((mask & HASH) != 0 && props.size != 0 && !(node->GetHash() == props.hash)) return false;
  if ((mask & TIME) != 0 && node->GetTime() != props.time) return false;
  if ((mask & INODE) != 0 && node->GetInode() != props.inode) return false;
  // The only bit that ignores props: it reads the node's own changed mark.
  if ((mask & WAS_CHANGED) != 0 && node->IsChanged()) return false;
  if ((mask & READONLY) != 0 && node->IsReadonly() != props.readonly) return false;
  return true;
}

DiskFileSystem::~DiskFileSystem() = default;

DiskFileSystem::LockedTree::~LockedTree() {
  // A moved-from LockedTree holds a null lock, so only the last owner unlocks.
  if (lock != nullptr) lock->unlock();
}
