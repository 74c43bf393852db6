/*
 * Gives the tree sources one generic way to reach a folder's file set or folder set and the
 * matching lowercase index through TreeOps, so a lookup template written once serves both kinds of
 * child. CountsOf measures what a node adds to its ancestors' change and error counters.
 * ForEachFolderDown walks a subtree. ChangeInode keeps a node's inode and an inode collection in
 * step.
 */
#ifndef KORVO_CORE_TREE_FILE_TREE_INTERNAL_H_
#define KORVO_CORE_TREE_FILE_TREE_INTERNAL_H_

// What the sources of the tree share among themselves; nothing outside
// core/tree includes this header.

#include <cstdint>

#include "core/tree/file_tree.h"

// A folder's name set and lowercase index of one kind of child.
template <class Node>
struct TreeOps;

template <>
struct TreeOps<FileNode> {
  static FolderNode::FileSet& Set(FolderNode& f) { return f.files_; }
  static const FolderNode::FileSet& Set(const FolderNode& f) { return f.files_; }
  static tree_internal::LowercaseIndex<FileNode>& Index(FolderNode& f) { return f.files_lowercase_; }
  static const tree_internal::LowercaseIndex<FileNode>& Index(const FolderNode& f) {
    return f.files_lowercase_;
  }
  static const char* Capitalized() { return "File"; }
};

template <>
struct TreeOps<FolderNode> {
  static FolderNode::FolderSet& Set(FolderNode& f) { return f.folders_; }
  static const FolderNode::FolderSet& Set(const FolderNode& f) { return f.folders_; }
  static tree_internal::LowercaseIndex<FolderNode>& Index(FolderNode& f) {
    return f.folders_lowercase_;
  }
  static const tree_internal::LowercaseIndex<FolderNode>& Index(const FolderNode& f) {
    return f.folders_lowercase_;
  }
  static const char* Capitalized() { return "Folder"; }
};

namespace tree_internal {

// What a node contributes to its ancestors' counters.
struct Counts {
  int32_t changes = 0;
  int32_t reload_sync_errors = 0;
  int32_t other_errors = 0;
};

// A file adds at most one to each field: one change if it is changed, and one error when its
// status is not OK, counted as reload-sync or other according to IsErrorReloadSync.
inline Counts CountsOf(const FileNode& file) {
  Counts counts;
  counts.changes = file.IsChanged() ? 1 : 0;
  if (!file.IsStatusOK()) {
    (FileNode::IsErrorReloadSync(file.GetStatus()) ? counts.reload_sync_errors
                                                   : counts.other_errors) = 1;
  }
  return counts;
}

// A folder passes on the counts it already reports for its subtree, plus one error of its own when
// its status is not OK. For example, 2 changes and 1 other error reported, with its own status a
// reload-sync error, gives {2, 1 more than reported, 1}.
inline Counts CountsOf(const FolderNode& folder) {
  Counts counts;
  counts.changes = folder.CountChanges();
  counts.reload_sync_errors = static_cast<int32_t>(folder.CountErrorsReloadSync());
  counts.other_errors = static_cast<int32_t>(folder.CountErrorsNotReloadSync());
  if (!folder.IsStatusOK()) {
    ++(FolderNode::IsErrorReloadSync(folder.GetStatus()) ? counts.reload_sync_errors
                                                         : counts.other_errors);
  }
  return counts;
}

// Calls |visit| for |folder| and every folder below it, parents first.
template <class Visit>
void ForEachFolderDown(const FolderNode* folder, const Visit& visit) {
  // Parents are visited first. The recursion goes as deep as the tree.
  visit(folder);
  for (const FolderNode* child : folder->IterFolders()) ForEachFolderDown(child, visit);
}

}  // namespace tree_internal

// Returns true at once when the inode is unchanged. Without a collection it only stores the value.
// Otherwise a nonzero old inode is removed first and a nonzero new one is added. If the add fails,
// the node ends with inode 0, so it is registered under neither value.
template <class Node>
bool ChildNode::ChangeInode(Node* node, uint64_t inode, InodeCollection* collection) {
  if (inode == node->inode_) return true;
  if (collection == nullptr) {
    node->inode_ = inode;
    return true;
  }
  // If removal fails, the node keeps its old inode.
  if (node->inode_ != 0 && !RemoveFromInodeCollection(collection, node)) return false;
  node->inode_ = inode;
  if (inode != 0 && !AddToInodeCollection(collection, node)) {
    node->inode_ = 0;
    return false;
  }
  return true;
}

#endif  // KORVO_CORE_TREE_FILE_TREE_INTERNAL_H_
