/*
 * Implements node names, the change and error counters that folders keep for their subtrees, and
 * node creation and destruction, with memory drawn from SlabPool. NodeName stores a name as one
 * block: a small length header, the name and an optional lowercase form. The block is either its
 * own slab allocation or placed directly after a FileNode by MakeNamed. SetChanged, SetNotChanged
 * and SetStatus update every ancestor folder through AddChangesUp and AddErrorsUp. A folder's
 * destructor unregisters its inodes and deletes its children recursively.
 */
#include "core/tree/file_tree.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/text/encoding_utils.h"
#include "core/tree/file_tree_internal.h"
#include "core/tree/slab_pool.h"

// ---------------------------------------------------------------- names

const char* ResultInsertToStr(ResultInsert result) {
  // Inserted and EmptyName have no text of their own and fall through to the generic string.
  switch (result) {
    case ResultInsert::AlreadyExists: return "Already exists.";
    case ResultInsert::FailedLowercase: return "Failed lowercase.";
    case ResultInsert::FailedSetChanged: return "Failed set changed.";
    case ResultInsert::FailedInodes: return "Failed inodes.";
    case ResultInsert::FailedOther: return "Failed other.";
    case ResultInsert::Inserted:
    case ResultInsert::EmptyName:
      break;
  }
  return "Error.";
}

namespace tree_internal {

// A name over kMaxLength is rejected and the old name is kept. An empty name and empty lowercase
// clear the name without allocating. The new block is written before Clear frees the old one, so
// views into the current name stay readable while it is copied.
bool NodeName::Set(std::string_view name, std::string_view lowercase) {
  if (name.size() > kMaxLength || lowercase.size() > kMaxLength) return false;
  if (name.empty() && lowercase.empty()) {
    Clear();
    return true;
  }
  auto* block = static_cast<char*>(SlabPool::Allocate(BlockSize(name, lowercase)));
  Write(block, name, lowercase);
  Clear();
  bits_ = reinterpret_cast<uintptr_t>(block);
  return true;
}

// The kInPlace bit marks memory that belongs to the enclosing node, so Clear never returns it to
// the pool.
void NodeName::SetInPlace(char* memory, std::string_view name, std::string_view lowercase) {
  Write(memory, name, lowercase);
  Clear();
  bits_ = reinterpret_cast<uintptr_t>(memory) | kInPlace;
}

// A one-byte header is used when the name is shorter than kLongHead and the lowercase form is
// absent or the same length. Otherwise a five-byte header stores both lengths. For example,
// "Readme" with "readme" needs 1 + 6 + 6 = 13 bytes.
size_t NodeName::BlockSize(std::string_view name, std::string_view lowercase) {
  const bool short_head =
      name.size() < kLongHead && (lowercase.empty() || lowercase.size() == name.size());
  return (short_head ? 1 : 5) + name.size() + lowercase.size();
}

void NodeName::Write(char* block, std::string_view name, std::string_view lowercase) {
  size_t head_size = 1;
  if (name.size() < kLongHead && (lowercase.empty() || lowercase.size() == name.size())) {
    // The short header holds the name length ORed with kHasLowercase. A lowercase form, when
    // present, is implied to be as long as the name.
    block[0] = static_cast<char>(name.size() | (lowercase.empty() ? 0 : kHasLowercase));
  } else {
    // The long header is a marker byte followed by the name length and then the lowercase length,
    // each in two bytes, low byte first.
    block[0] = static_cast<char>(kLongHead);
    block[1] = static_cast<char>(name.size() & 0xFF);
    block[2] = static_cast<char>(name.size() >> 8);
    block[3] = static_cast<char>(lowercase.size() & 0xFF);
    block[4] = static_cast<char>(lowercase.size() >> 8);
    head_size = 5;
  }
  std::memcpy(block + head_size, name.data(), name.size());
  std::memcpy(block + head_size + name.size(), lowercase.data(), lowercase.size());
}

// The size passed to Free is recomputed from the stored name, so it matches what Set allocated
// through BlockSize.
void NodeName::Clear() {
  if (bits_ != 0 && (bits_ & kInPlace) == 0) {
    SlabPool::Free(reinterpret_cast<char*>(bits_), BlockSize(name(), lowercase()));
  }
  bits_ = 0;
}

}  // namespace tree_internal

namespace {

// Clamps at zero instead of wrapping. For example, value 1 with delta -3 gives 0, and value 5 with
// delta -3 gives 2.
uint32_t SaturatingAdd(uint32_t value, int32_t delta) {
  if (delta < 0 && value < static_cast<uint32_t>(-static_cast<int64_t>(delta))) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(value) + delta);
}

}  // namespace

// ---------------------------------------------------------------- ChildNode

bool ChildNode::SetName(std::string&& name) { return SetName(std::string_view(name)); }

// The new name is built separately and then swapped in. On failure the node is left with no name
// at all, not its old one.
bool ChildNode::SetName(std::string_view name) {
  tree_internal::NodeName made;
  if (!MakeName(name, &made)) {
    name_.Clear();
    return false;
  }
  name_.Swap(made);
  return true;
}

// Leaves *lowercase empty when the name needs no separate lowercase form, so NodeName stores none.
// A conversion failure is logged and also sent as a metric.
bool ChildNode::LowercaseForName(std::string_view name, std::string* lowercase) {
  bool already = false;
  if (!LowercaseIfNeeded(name, lowercase, &already)) {
    KLOG(Fail) << "Failed to convert \"" << name
               << "\" to lowercase while constructing tree node.";
    TallyLogger::instance().SendMetric("failed_convert_to_lowercase", 1, std::string(name));
    return false;
  }
  if (already || *lowercase == name) lowercase->clear();
  return true;
}

// An allocation failure from the slab is turned into a false result.
bool ChildNode::MakeName(std::string_view name, tree_internal::NodeName* out) {
  std::string lowercase;
  if (!LowercaseForName(name, &lowercase)) return false;
  try {
    if (!out->Set(name, lowercase)) {
      KLOG(Fatal) << "Name too long for a tree node: " << name.size() << " bytes.";
      return false;
    }
  } catch (const std::bad_alloc&) {
    KLOG(Fatal) << "Failed to allocate a tree node name.";
    return false;
  }
  return true;
}

// Checks the node itself and then every ancestor.
bool ChildNode::IsOfflineOrInOfflineFolder() const {
  for (const ChildNode* node = this; node != nullptr; node = node->parent_) {
    if (node->offline_) return true;
  }
  return false;
}

// Adjusts every ancestor, but not the node itself.
void ChildNode::AddChangesUp(int32_t delta) {
  if (delta == 0) return;
  for (FolderNode* folder = parent_; folder != nullptr; folder = folder->parent_) {
    folder->changed_children_ += delta;
  }
}

// Error counters saturate at zero, while change counters are plain additions.
void ChildNode::AddErrorsUp(int32_t reload_sync, int32_t other) {
  if (reload_sync == 0 && other == 0) return;
  for (FolderNode* folder = parent_; folder != nullptr; folder = folder->parent_) {
    folder->errors_reload_sync_ = SaturatingAdd(folder->errors_reload_sync_, reload_sync);
    folder->errors_other_ = SaturatingAdd(folder->errors_other_, other);
  }
}

void ChildNode::SetChanged(bool changed) {
  if (changed_ == changed) return;
  changed_ = changed;
  AddChangesUp(changed ? 1 : -1);
}

// Counters are updated before the listener runs. A folder is reported only when its count has just
// gone from 0 to 1. The root, which has no parent, is never reported.
void ChildNode::SetChanged(SetChangedListener* listener) {
  if (changed_) return;
  changed_ = true;
  AddChangesUp(1);
  if (listener == nullptr) return;
  for (FolderNode* folder = parent_; folder != nullptr; folder = folder->parent_) {
    if (folder->changed_children_ == 1 && folder->parent_ != nullptr) {
      listener->OnFolderChanged(folder);
    }
  }
}

// Mirrors SetChanged: a folder is reported only when its count has just dropped to 0, and the root
// is never reported.
void ChildNode::SetNotChanged(SetNotChangedListener* listener) {
  if (!changed_) return;
  changed_ = false;
  AddChangesUp(-1);
  if (listener == nullptr) return;
  for (FolderNode* folder = parent_; folder != nullptr; folder = folder->parent_) {
    if (folder->changed_children_ == 0 && folder->parent_ != nullptr) {
      listener->OnFolderNotChanged(folder);
    }
  }
}

// The root's own name is left out. Two passes build the path: the first sums name lengths plus one
// separator each, and the second copies names from the end. For example, c under b under a under
// the root gives 3 + 3 = 6, minus one, so 5 characters, "a/b/c".
std::string ChildNode::CollectPath() const {
  if (parent_ == nullptr) {
    if (!GetName().empty()) {
      KLOG(Fatal) << "Collect path called for folder not in tree: " << GetName();
    }
    return std::string();
  }
  size_t length = 0;
  const ChildNode* node = this;
  for (; node->parent_ != nullptr; node = node->parent_) length += node->GetName().size() + 1;
  std::string path(length - 1, '/');
  size_t end = path.size();
  for (node = this; node->parent_ != nullptr; node = node->parent_) {
    const std::string_view name = node->GetName();
    end -= name.size();
    std::memcpy(path.data() + end, name.data(), name.size());
    // The string is prefilled with '/', so stepping back by one skips a separator that is already
    // in place. The guard stops at the front.
    if (end > 0) --end;
  }
  return path;
}

// ---------------------------------------------------------------- FileNode

FileNode::FileNode(uint64_t size, const SomeHash& hash, uint64_t time, uint64_t inode,
                   bool readonly, bool offline)
    : ChildNode(inode, time, offline),
      readonly_(readonly ? kReadonly : kNotReadonly),
      hash_(hash),
      size_(size) {}

// Fields are overwritten with an all-ones value before the memory goes back to the slab, so a
// stale read sees an impossible inode, time and size.
FileNode::~FileNode() {
  constexpr uint64_t kStale = std::numeric_limits<uint64_t>::max();
  inode_ = kStale;
  time_ = kStale;
  size_ = kStale;
}

void* FileNode::operator new(size_t size) { return tree_internal::SlabPool::Allocate(size); }

// A node from MakeNamed has a larger block than |size|; its slab knows.
void FileNode::operator delete(void* block, size_t size) noexcept {
  tree_internal::SlabPool::Free(block, size);
}

UniqueNodePtr<FileNode> FileNode::MakeNamed(std::string_view name, std::string_view lowercase,
                                            uint64_t size, const SomeHash& hash, uint64_t time,
                                            uint64_t inode, bool readonly, bool offline) {
  using tree_internal::NodeName;
  using tree_internal::SlabPool;
  // The name right behind the node: a lookup comparing names reads the node
  // and its name from neighbouring memory, and one block is made, not two.
  // Rounded up so that the next node in the slab is aligned as well.
  constexpr size_t kAlign = alignof(FileNode);
  // For example, a 48-byte node aligned to 8 plus 13 name bytes is 61, which rounds up to 64.
  const size_t block_size =
      (sizeof(FileNode) + NodeName::BlockSize(name, lowercase) + kAlign - 1) / kAlign * kAlign;
  if (block_size <= SlabPool::kMaxBlockSize) {
    void* memory = SlabPool::Allocate(block_size);
    FileNode* node;
    try {
      // If the constructor throws, the block is freed before the exception is rethrown. The name
      // is written only after construction succeeds.
      node = ::new (memory) FileNode(size, hash, time, inode, readonly, offline);
    } catch (...) {
      SlabPool::Free(memory, block_size);
      throw;
    }
    node->name_.SetInPlace(static_cast<char*>(memory) + sizeof(FileNode), name, lowercase);
    return UniqueNodePtr<FileNode>(node);
  }
  // A block too large for a slab falls back to a separate node and name allocation. This path
  // returns null when the name is over the length limit.
  auto node = std::make_unique<FileNode>(size, hash, time, inode, readonly, offline);
  if (!node->name_.Set(name, lowercase)) {
    KLOG(Fatal) << "Name too long for a tree node: " << name.size() << " bytes.";
    return nullptr;
  }
  return node;
}

bool FileNode::SetSize(uint64_t size) {
  if (size > kMaxFileSize) {
    KLOG(Fatal) << "File size is bigger than file size limit in SetSize (" << size << ").";
    return false;
  }
  size_ = size;
  return true;
}

bool FileNode::SetHash(const SomeHash& hash) {
  hash_ = hash;
  return true;
}

bool FileNode::SetInode(uint64_t inode) {
  return ChangeInode(this, inode, parent_ ? parent_->GetControlledInodeCollection().get() : nullptr);
}

bool FileNode::SetReadonly(bool readonly) {
  readonly_ = readonly ? kReadonly : kNotReadonly;
  return true;
}

bool FileNode::SetNeedsUpdate(bool needs_update) {
  needs_update_ = needs_update;
  return true;
}

// The inode is set first because it can fail. On failure, hash, size and time are left untouched.
// Readonly is not changed.
bool FileNode::SetProperties(const SomeHash& hash, uint64_t size, uint64_t time, uint64_t inode) {
  if (!SetInode(inode)) return false;
  if (!hash_.IsBytewiseEqualTo(hash)) hash_ = hash;
  size_ = size;
  time_ = time;
  return true;
}

bool FileNode::SetProperties(const FileSystem::FileProperties& properties) {
  // The size check comes first. A failing SetInode leaves size, hash and time already updated.
  if (!SetSize(properties.size)) return false;
  hash_ = properties.hash;
  time_ = properties.time;
  if (!SetInode(properties.inode)) return false;
  return SetReadonly(properties.readonly);
}

FileSystem::FileProperties FileNode::GetProperties() const {
  return FileSystem::FileProperties(hash_, inode_, size_, time_, readonly_ == kReadonly);
}

// Moving between two error statuses removes the old error from the ancestors and adds the new one,
// possibly to the other counter. With quiet, neither adjustment is made.
void FileNode::SetStatus(FileStatus status, bool quiet) {
  if (status == status_) return;
  if (!quiet && status_ != kStatusOk) {
    IsErrorReloadSync(status_) ? AddErrorsUp(-1, 0) : AddErrorsUp(0, -1);
  }
  status_ = status;
  if (!quiet && status_ != kStatusOk) {
    IsErrorReloadSync(status_) ? AddErrorsUp(1, 0) : AddErrorsUp(0, 1);
  }
}

bool FileNode::HasError(bool* reload_sync) const {
  if (reload_sync) *reload_sync = IsErrorReloadSync(status_);
  return status_ != kStatusOk;
}

// Statuses from kDeleteError through kUploadError, a contiguous range, count as reload-sync
// errors.
bool FileNode::IsErrorReloadSync(FileStatus status) {
  return status >= kDeleteError && status <= kUploadError;
}

UniqueNodePtr<FileNode> FileNode::Clone() const {
  auto copy = MakeNamed(name_.name(), name_.lowercase(), size_, hash_, time_, inode_,
                        readonly_ == kReadonly, offline_);
  if (!copy) return copy;
  // The flags are copied directly rather than through their setters, so no counters of any folder
  // move.
  copy->exists_ = exists_;
  copy->changed_ = changed_;
  copy->fs_hidden_ = fs_hidden_;
  copy->needs_update_ = needs_update_;
  copy->readonly_ = readonly_;
  copy->status_ = status_;
  return copy;
}

// ---------------------------------------------------------------- FolderNode

FolderNode::FolderNode(uint64_t inode, uint64_t time, bool readonly, bool offline)
    : ChildNode(inode, time, offline), readonly_(readonly ? kReadonly : kNotReadonly) {}

void* FolderNode::operator new(size_t size) { return tree_internal::SlabPool::Allocate(size); }

void FolderNode::operator delete(void* block, size_t size) noexcept {
  tree_internal::SlabPool::Free(block, size);
}

FolderNode::~FolderNode() {
  // Inodes are unregistered while the subtree still exists to be walked, before the children are
  // deleted.
  if (inodes_) UnregisterInodesDown(inodes_.get(), parent_ != nullptr);
  DestroyChildren();
}

// The indexes are cleared along with the sets, so no index entry points to a deleted child.
void FolderNode::DestroyChildren() {
  for (FileNode* file : files_) delete file;
  for (FolderNode* folder : folders_) delete folder;
  files_.clear();
  folders_.clear();
  files_lowercase_.clear();
  folders_lowercase_.clear();
}

UniqueNodePtr<FolderNode> FolderNode::MakeRoot() {
  // A new root and a new instance both start with inode 0 and time 0, and are neither readonly nor
  // offline.
  return std::make_unique<FolderNode>(0, 0, false, false);
}

UniqueNodePtr<FolderNode> FolderNode::CreateInstance() const {
  return std::make_unique<FolderNode>(0, 0, false, false);
}
