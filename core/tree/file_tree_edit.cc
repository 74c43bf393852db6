#include "core/tree/file_tree.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core/infra/logger.h"
#include "core/tree/file_tree_internal.h"

using tree_internal::Counts;
using tree_internal::CountsOf;

namespace {

template <class Node>
const char* KindOf();
template <>
const char* KindOf<FileNode>() { return "file"; }
template <>
const char* KindOf<FolderNode>() { return "folder"; }

// What the logging forms make of their ...Try call's |result|: true when the
// node went in; otherwise false, logged as "|operation|: <result's text>".
bool InsertedOrLogged(ResultInsert result, const char* operation) {
  if (result == ResultInsert::Inserted) return true;
  KLOG(Fatal) << operation << ": " << ResultInsertToStr(result);
  return false;
}

}  // namespace

// ---------------------------------------------------------------- FolderNode internals

template <class Node>
ResultInsert FolderNode::InsertTry(UniqueNodePtr<Node>&& node, ChildIter<Node>* where,
                                   UniqueNodePtr<Node>* rejected) {
  UniqueNodePtr<Node> owned = std::move(node);
  if (rejected) rejected->reset();
  ChildIter<Node> ignored;
  if (where == nullptr) where = &ignored;
  *where = {};
  auto give_back = [&](ResultInsert result) {
    if (rejected) *rejected = std::move(owned);
    return result;
  };
  if (!owned) return ResultInsert::FailedOther;
  if (owned->GetName().empty()) {
    KLOG(Fatal) << "Inserting " << KindOf<Node>() << " with empty name.";
    return give_back(ResultInsert::EmptyName);
  }
  auto& set = TreeOps<Node>::Set(*this);
  auto& index = TreeOps<Node>::Index(*this);
  typename tree_internal::ChildSet<Node>::iterator it;
  try {
    // Listings deliver children in name order, so the end is the usual
    // place; the set checks that hint with one comparison before it searches.
    it = set.insert(set.end(), owned.get());
    if (*it != owned.get()) {
      *where = {it, *it};
      return give_back(ResultInsert::AlreadyExists);
    }
  } catch (const std::exception& e) {
    KLOG(Fatal) << "Failed to insert " << KindOf<Node>() << " " << owned->GetName() << ": "
                << e.what();
    return give_back(ResultInsert::FailedOther);
  }
  // From here on every failure takes the node out of the name set again.
  Node* raw = owned.get();
  if constexpr (std::is_same_v<Node, FolderNode>) {
    // A detached folder that holds a collection was made a root with it, so
    // it is not registered there itself.
    if (!raw->HandInodeCollection(inodes_, /*self_in_new=*/true, /*self_in_old=*/false)) {
      KLOG(Fatal) << "Failed to manage inodes in folder (while inserting): " << raw->GetName();
      set.erase(raw->GetName());
      return give_back(ResultInsert::FailedInodes);
    }
  } else {
    if (inodes_ && raw->GetInode() != 0 && !AddToInodeCollection(inodes_.get(), raw)) {
      set.erase(raw->GetName());
      return give_back(ResultInsert::FailedInodes);
    }
  }
  if (!raw->NameIsLowercase()) {
    try {
      index.insert(index.end(), raw);
    } catch (const std::exception& e) {
      KLOG(Fatal) << "Failed to index " << KindOf<Node>() << " " << raw->GetName() << ": "
                  << e.what();
      if constexpr (std::is_same_v<Node, FolderNode>) {
        raw->HandInodeCollection(nullptr, /*self_in_new=*/false, /*self_in_old=*/true);
      } else if (inodes_ && raw->GetInode() != 0) {
        RemoveFromInodeCollection(inodes_.get(), raw);
      }
      set.erase(raw->GetName());
      return give_back(ResultInsert::FailedOther);
    }
  }
  owned.release();
  raw->parent_ = this;
  const Counts counts = CountsOf(*raw);
  raw->AddChangesUp(counts.changes);
  raw->AddErrorsUp(counts.reload_sync_errors, counts.other_errors);
  *where = {it, raw};
  return ResultInsert::Inserted;
}

template <class Node>
Node* FolderNode::Remove(ChildIter<Node>* it) {
  if (it == nullptr || it->IsEnd()) {
    KLOG(Fatal) << "Failed to remove " << KindOf<Node>() << ", iterator at end.";
    return nullptr;
  }
  auto& set = TreeOps<Node>::Set(*this);
  auto& index = TreeOps<Node>::Index(*this);
  Node* node = const_cast<Node*>(it->node);
  auto position = set.find(node->GetName());
  if (position == set.end() || *position != node) {
    KLOG(Fatal) << "Corrupted internal tree structure, not a child: " << node->GetName();
    return nullptr;
  }
  if (!node->NameIsLowercase()) {
    auto [first, last] = index.equal_range(node->GetNameLowercase());
    auto entry = std::find(first, last, node);
    if (entry == last) {
      KLOG(Fatal) << TreeOps<Node>::Capitalized()
                  << "s lowercase internal structure corrupted, not found: " << node->GetName();
      return nullptr;
    }
    index.erase(entry);
  }
  const Counts counts = CountsOf(*node);
  node->AddChangesUp(-counts.changes);
  node->AddErrorsUp(-counts.reload_sync_errors, -counts.other_errors);
  if constexpr (std::is_same_v<Node, FolderNode>) {
    node->HandInodeCollection(nullptr, /*self_in_new=*/false, /*self_in_old=*/true);
  } else {
    if (inodes_ && node->GetInode() != 0) RemoveFromInodeCollection(inodes_.get(), node);
  }
  set.erase(position);
  node->parent_ = nullptr;
  *it = {};
  return node;
}

template <class Node>
ResultInsert FolderNode::RenameTry(ChildIter<Node>* it, std::string&& new_name) {
  if (it == nullptr || it->IsEnd()) {
    KLOG(Fatal) << "Failed to rename " << KindOf<Node>() << ", iterator at end.";
    return ResultInsert::FailedOther;
  }
  if (new_name.empty()) {
    KLOG(Fatal) << "Renaming " << KindOf<Node>() << " to an empty name.";
    return ResultInsert::EmptyName;
  }
  auto& set = TreeOps<Node>::Set(*this);
  auto& index = TreeOps<Node>::Index(*this);
  Node* node = const_cast<Node*>(it->node);
  auto position = set.find(node->GetName());
  if (position == set.end() || *position != node) {
    KLOG(Fatal) << "Corrupted internal tree structure, not a child: " << node->GetName();
    return ResultInsert::FailedOther;
  }
  // Everything that can refuse the rename is checked before the node leaves
  // its structures; what remains can fail only for want of memory.
  tree_internal::NodeName new_name_block;
  if (!ChildNode::MakeName(new_name, &new_name_block)) return ResultInsert::FailedLowercase;
  auto taken = set.find(new_name_block.name());
  if (taken != set.end() && *taken != node) {
    *it = {position, node};
    return ResultInsert::AlreadyExists;
  }
  auto index_entry = index.end();
  if (!node->NameIsLowercase()) {
    auto [first, last] = index.equal_range(node->GetNameLowercase());
    index_entry = std::find(first, last, node);
    if (index_entry == last) {
      KLOG(Fatal) << "Inconsistent node lowercase, not found \"" << node->GetNameLowercase()
                  << "\"";
      return ResultInsert::FailedOther;
    }
  }
  if (index_entry != index.end()) index.erase(index_entry);
  set.erase(position);
  tree_internal::NodeName old_name;
  old_name.Swap(node->name_);
  node->name_.Swap(new_name_block);
  try {
    auto renamed = set.insert(node).first;
    if (!node->NameIsLowercase()) index.insert(node);
    *it = {renamed, node};
    return ResultInsert::Inserted;
  } catch (const std::exception& e) {
    KLOG(Fatal) << "Failed to rename " << KindOf<Node>() << ": " << e.what();
  }
  // Back under the old name. A tree that cannot even do that has lost the
  // node's place for good; carrying on would lose the node silently.
  set.erase(node);
  tree_internal::LowercaseIndexErase(index, node);
  node->name_.Swap(old_name);
  try {
    set.insert(node);
    if (!node->NameIsLowercase()) index.insert(node);
    *it = {set.find(node->GetName()), node};
  } catch (...) {
    KLOG(Fatal) << "Failed to put back " << KindOf<Node>() << " after a failed rename.";
    std::terminate();
  }
  return ResultInsert::FailedOther;
}

// Insertion through the folder's own (possibly overridden) slot.
static ResultInsert VirtualInsert(FolderNode* folder, UniqueNodePtr<FileNode>&& node,
                                  ChildIter<FileNode>* where,
                                  UniqueNodePtr<FileNode>* rejected = nullptr) {
  return folder->InsertFileTry(std::move(node), where, rejected);
}
static ResultInsert VirtualInsert(FolderNode* folder, UniqueNodePtr<FolderNode>&& node,
                                  ChildIter<FolderNode>* where,
                                  UniqueNodePtr<FolderNode>* rejected = nullptr) {
  return folder->InsertFolderTry(std::move(node), where, rejected);
}

template <class Node>
ResultInsert FolderNode::MoveFromTry(FolderNode* from, ChildIter<Node>* it,
                                     std::string&& new_name) {
  const char* const kReturnFailed = std::is_same_v<Node, FileNode>
                                        ? "Failed to return back file after unsuccessfull moving."
                                        : "Failed to return back folder after unsuccessful moving.";
  if (from == nullptr || it == nullptr || it->IsEnd()) {
    KLOG(Fatal) << "Failed to remove old " << KindOf<Node>() << ": nothing to move.";
    return ResultInsert::FailedOther;
  }
  if constexpr (std::is_same_v<Node, FolderNode>) {
    // A folder cannot go below itself: the subtree would leave the tree.
    for (const FolderNode* folder = this; folder != nullptr; folder = folder->parent_) {
      if (folder == it->node) {
        KLOG(Fatal) << "Cannot move folder into itself: " << it->node->GetName();
        return ResultInsert::FailedOther;
      }
    }
  }
  const std::string name_for_log(it->node->GetName());
  UniqueNodePtr<Node> node;
  if constexpr (std::is_same_v<Node, FileNode>) {
    node.reset(from->RemoveFile(it));
  } else {
    node.reset(from->RemoveFolder(it));
  }
  if (!node) {
    KLOG(Fatal) << "Failed to remove old " << KindOf<Node>() << ": " << name_for_log;
    return ResultInsert::FailedOther;
  }
  tree_internal::NodeName old_name;
  old_name.Swap(node->name_);
  auto return_back = [&](UniqueNodePtr<Node> back, ResultInsert result) {
    back->name_.Swap(old_name);
    if (VirtualInsert(from, std::move(back), it) != ResultInsert::Inserted) {
      KLOG(Fatal) << kReturnFailed;
    }
    return result;
  };
  if (!node->SetName(std::move(new_name))) {
    return return_back(std::move(node), ResultInsert::FailedLowercase);
  }
  UniqueNodePtr<Node> rejected;
  ChildIter<Node> where;
  const ResultInsert result = VirtualInsert(this, std::move(node), &where, &rejected);
  if (result == ResultInsert::Inserted) {
    *it = where;
    return result;
  }
  if (!rejected) {
    KLOG(Fatal) << kReturnFailed;
    return result;
  }
  return return_back(std::move(rejected), result);
}

// ---------------------------------------------------------------- FolderNode: public forms

ResultInsert FolderNode::InsertFileTry(UniqueNodePtr<FileNode>&& node, ChildIter<FileNode>* where,
                                       UniqueNodePtr<FileNode>* rejected) {
  return InsertTry(std::move(node), where, rejected);
}

ResultInsert FolderNode::InsertFolderTry(UniqueNodePtr<FolderNode>&& node,
                                         ChildIter<FolderNode>* where,
                                         UniqueNodePtr<FolderNode>* rejected) {
  return InsertTry(std::move(node), where, rejected);
}

ResultInsert FolderNode::RenameFolderTry(ChildIter<FolderNode>* it, std::string&& new_name) {
  return RenameTry(it, std::move(new_name));
}

ResultInsert FolderNode::RenameFileTry(ChildIter<FileNode>* it, std::string&& new_name) {
  return RenameTry(it, std::move(new_name));
}

FileNode* FolderNode::RemoveFile(ChildIter<FileNode>* it) { return Remove(it); }
FolderNode* FolderNode::RemoveFolder(ChildIter<FolderNode>* it) { return Remove(it); }

bool FolderNode::InsertFile(UniqueNodePtr<FileNode>&& node, ChildIter<FileNode>* where,
                            UniqueNodePtr<FileNode>* rejected) {
  return InsertedOrLogged(InsertFileTry(std::move(node), where, rejected), "InsertFile");
}

bool FolderNode::InsertFolder(UniqueNodePtr<FolderNode>&& node, ChildIter<FolderNode>* where,
                              UniqueNodePtr<FolderNode>* rejected) {
  if (InsertedOrLogged(InsertFolderTry(std::move(node), where, rejected), "InsertFolder")) {
    return true;
  }
  KLOG(Fatal) << "Parent dump: \n" << Dump(false);
  return false;
}

bool FolderNode::CreateFile(std::string&& name, ChildIter<FileNode>* where, uint64_t size,
                            const SomeHash& hash, uint64_t time, uint64_t inode, bool readonly,
                            bool offline) {
  ChildIter<FileNode> ignored;
  if (where == nullptr) where = &ignored;
  *where = {};
  std::string lowercase;
  if (!LowercaseForName(name, &lowercase)) {
    KLOG(Fatal) << "Failed set name.";
    return false;
  }
  UniqueNodePtr<FileNode> node;
  try {
    node = FileNode::MakeNamed(name, lowercase, size, hash, time, inode, readonly, offline);
  } catch (const std::bad_alloc&) {
    KLOG(Fatal) << "Failed allocate node.";
    return false;
  }
  if (!node) {
    KLOG(Fatal) << "Failed set name.";
    return false;
  }
  if (!InsertFile(std::move(node), where)) {
    *where = {};
    return false;
  }
  return true;
}

bool FolderNode::CreateFolder(std::string&& name, ChildIter<FolderNode>* where, uint64_t inode,
                              uint64_t time, bool readonly, bool offline) {
  ChildIter<FolderNode> ignored;
  if (where == nullptr) where = &ignored;
  *where = {};
  UniqueNodePtr<FolderNode> node;
  try {
    node = CreateInstance();
  } catch (const std::bad_alloc&) {
    KLOG(Fatal) << "Failed allocate node.";
    return false;
  }
  node->inode_ = inode;
  node->time_ = time;
  node->readonly_ = readonly ? kReadonly : kNotReadonly;
  node->offline_ = offline;
  if (!node->SetName(std::move(name))) {
    KLOG(Fatal) << "Failed set name.";
    return false;
  }
  if (!InsertFolder(std::move(node), where)) {
    *where = {};
    return false;
  }
  return true;
}

bool FolderNode::DeleteFile(ChildIter<FileNode>* it) {
  UniqueNodePtr<FileNode> node(RemoveFile(it));
  return node != nullptr;
}

bool FolderNode::DeleteFolder(ChildIter<FolderNode>* it) {
  UniqueNodePtr<FolderNode> node(RemoveFolder(it));
  return node != nullptr;
}

template <class Node>
UniqueNodePtr<Node> FolderNode::Detach(ChildIter<Node> it, ChildIter<Node>* next) {
  if (next) *next = {};
  if (it.IsEnd()) {
    KLOG(Fatal) << "Failed to detach " << KindOf<Node>() << ", iter set to end.";
    return nullptr;
  }
  UniqueNodePtr<Node> node;
  if constexpr (std::is_same_v<Node, FileNode>) {
    node.reset(RemoveFile(&it));
  } else {
    node.reset(RemoveFolder(&it));
  }
  // The caller's iterator may be stale; the follower is found by name.
  if (next && node) {
    const auto& set = TreeOps<Node>::Set(*this);
    auto following = set.upper_bound(node->GetName());
    if (following != set.end()) *next = {following, *following};
  }
  return node;
}

UniqueNodePtr<FileNode> FolderNode::DetachFile(ChildIter<FileNode> it, ChildIter<FileNode>* next) {
  return Detach(it, next);
}

UniqueNodePtr<FolderNode> FolderNode::DetachFolder(ChildIter<FolderNode> it,
                                                   ChildIter<FolderNode>* next) {
  return Detach(it, next);
}

ResultInsert FolderNode::MoveFileFromTry(FolderNode* from, ChildIter<FileNode>* it,
                                         std::string&& new_name) {
  return MoveFromTry(from, it, std::move(new_name));
}

ResultInsert FolderNode::MoveFolderFromTry(FolderNode* from, ChildIter<FolderNode>* it,
                                           std::string&& new_name) {
  return MoveFromTry(from, it, std::move(new_name));
}

bool FolderNode::MoveFileFrom(FolderNode* from, ChildIter<FileNode>* it, std::string&& new_name) {
  return InsertedOrLogged(MoveFileFromTry(from, it, std::move(new_name)), "MoveFileFrom");
}

bool FolderNode::MoveFolderFrom(FolderNode* from, ChildIter<FolderNode>* it,
                                std::string&& new_name) {
  return InsertedOrLogged(MoveFolderFromTry(from, it, std::move(new_name)), "MoveFolderFrom");
}

ResultInsert FolderNode::MoveFileTry(FolderNode* from, FolderNode* to, ChildIter<FileNode>* it,
                                     std::string&& new_name) {
  return to->MoveFileFromTry(from, it, std::move(new_name));
}

bool FolderNode::MoveFile(FolderNode* from, FolderNode* to, ChildIter<FileNode>* it,
                          std::string&& new_name) {
  return to->MoveFileFrom(from, it, std::move(new_name));
}

ResultInsert FolderNode::MoveFolderTry(FolderNode* from, FolderNode* to,
                                       ChildIter<FolderNode>* it, std::string&& new_name) {
  return to->MoveFolderFromTry(from, it, std::move(new_name));
}

bool FolderNode::MoveFolder(FolderNode* from, FolderNode* to, ChildIter<FolderNode>* it,
                            std::string&& new_name) {
  return to->MoveFolderFrom(from, it, std::move(new_name));
}

bool FolderNode::RenameFile(ChildIter<FileNode>* it, std::string&& new_name) {
  return InsertedOrLogged(RenameFileTry(it, std::move(new_name)), "RenameFile");
}

bool FolderNode::RenameFolder(ChildIter<FolderNode>* it, std::string&& new_name) {
  return InsertedOrLogged(RenameFolderTry(it, std::move(new_name)), "RenameFolder");
}

// ---------------------------------------------------------------- clear and copy

void FolderNode::Clear() {
  const Counts before = CountsOf(*this);
  AddChangesUp(-(before.changes - (changed_ ? 1 : 0)));
  AddErrorsUp(-before.reload_sync_errors, -before.other_errors);
  if (inodes_) {
    for (FileNode* file : files_) {
      if (file->inode_ != 0) RemoveFromInodeCollection(inodes_.get(), file);
    }
    for (FolderNode* folder : folders_) folder->UnregisterInodesDown(inodes_.get(), true);
  }
  DestroyChildren();
  changed_children_ = 0;
  errors_reload_sync_ = 0;
  errors_other_ = 0;
  status_ = kStatusOk;
}

bool FolderNode::DeepCopyContentFrom(const FolderNode* other) {
  if (other == this) return true;
  // A copy into its own subtree would never end, and clearing an ancestor
  // of the source would destroy it.
  for (const FolderNode* f = this; f != nullptr; f = f->parent_) {
    if (f == other) {
      KLOG(Fatal) << "DeepCopyContentFrom: the source holds the target.";
      return false;
    }
  }
  for (const FolderNode* f = other; f != nullptr; f = f->parent_) {
    if (f == this) {
      KLOG(Fatal) << "DeepCopyContentFrom: the target holds the source.";
      return false;
    }
  }
  Clear();
  return CopyChildrenFrom(other);
}

bool FolderNode::CopyChildrenFrom(const FolderNode* other) {
  bool ok = true;
  for (const FileNode* file : other->files_) {
    UniqueNodePtr<FileNode> copy;
    try {
      copy = file->Clone();
    } catch (const std::bad_alloc&) {
      KLOG(Fatal) << "Failed allocate node.";
      return false;
    }
    ok = InsertFile(std::move(copy), nullptr) && ok;
  }
  for (const FolderNode* folder : other->folders_) {
    UniqueNodePtr<FolderNode> copy;
    try {
      copy = CreateInstance();
    } catch (const std::bad_alloc&) {
      KLOG(Fatal) << "Failed allocate node.";
      return false;
    }
    copy->inode_ = folder->inode_;
    copy->time_ = folder->time_;
    copy->exists_ = folder->exists_;
    copy->changed_ = folder->changed_;
    copy->offline_ = folder->offline_;
    copy->fs_hidden_ = folder->fs_hidden_;
    copy->needs_update_ = folder->needs_update_;
    copy->readonly_ = folder->readonly_;
    copy->status_ = folder->status_;
    // A folder sharing its parent's tree info shares the copy's parent's;
    // a tree info of its own (a mount point) is copied.
    if (folder->tree_info_ == other->tree_info_) {
      copy->tree_info_ = tree_info_;
    } else if (folder->tree_info_) {
      copy->tree_info_ = folder->tree_info_->Clone();
    }
    if (!copy->SetName(folder->GetName())) return false;
    ChildIter<FolderNode> where;
    if (!InsertFolder(std::move(copy), &where)) {
      ok = false;
      continue;
    }
    ok = where.node->CopyChildrenFrom(folder) && ok;
  }
  return ok;
}
