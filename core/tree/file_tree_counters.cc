#include "core/tree/file_tree.h"

#include <memory>

#include "core/infra/logger.h"
#include "core/tree/file_tree_internal.h"

using tree_internal::Counts;
using tree_internal::CountsOf;
using tree_internal::ForEachFolderDown;

// ---------------------------------------------------------------- counts

size_t FolderNode::CountChildrenDown(WithServiceItems with_service_items) const {
  return CountFilesDown(with_service_items) + CountFoldersDown(with_service_items);
}

size_t FolderNode::CountFilesDown(WithServiceItems with_service_items) const {
  size_t count = 0;
  for (const FileNode* file : files_) {
    if (with_service_items || !service_items::IsServiceFileName(file->GetName())) ++count;
  }
  for (const FolderNode* folder : folders_) {
    if (!with_service_items && service_items::IsServiceFolderName(folder->GetName())) continue;
    count += folder->CountFilesDown(with_service_items);
  }
  return count;
}

size_t FolderNode::CountFoldersDown(WithServiceItems with_service_items) const {
  size_t count = 0;
  for (const FolderNode* folder : folders_) {
    if (!with_service_items && service_items::IsServiceFolderName(folder->GetName())) continue;
    count += 1 + folder->CountFoldersDown(with_service_items);
  }
  return count;
}

uint64_t FolderNode::FolderSize(WithServiceItems with_service_items) const {
  uint64_t size = 0;
  for (const FileNode* file : files_) {
    if (with_service_items || !service_items::IsServiceFileName(file->GetName())) {
      size += file->GetSize();
    }
  }
  for (const FolderNode* folder : folders_) {
    if (!with_service_items && service_items::IsServiceFolderName(folder->GetName())) continue;
    size += folder->FolderSize(with_service_items);
  }
  return size;
}

bool FolderNode::HasNonEmptyFile() const {
  for (const FileNode* file : files_) {
    if (file->GetSize() > 0) return true;
  }
  for (const FolderNode* folder : folders_) {
    if (folder->HasNonEmptyFile()) return true;
  }
  return false;
}

// ---------------------------------------------------------------- flags

bool FolderNode::SetReadonly(bool readonly) {
  readonly_ = readonly ? kReadonly : kNotReadonly;
  return true;
}

bool FolderNode::SetNeedsUpdate(bool needs_update) {
  needs_update_ = needs_update;
  return true;
}

bool FolderNode::SetInode(uint64_t inode) {
  return ChangeInode(this, inode, parent_ ? parent_->inodes_.get() : nullptr);
}

FileSystem::FolderProperties FolderNode::GetProperties() const {
  return {inode_, time_, readonly_ != kNotReadonly};
}

void FolderNode::SetOfflineDown(bool offline) {
  offline_ = offline;
  for (FileNode* file : files_) file->offline_ = offline;
  for (FolderNode* folder : folders_) folder->SetOfflineDown(offline);
}

// ---------------------------------------------------------------- change tracking

int32_t FolderNode::RecountChanges() const {
  int32_t count = 0;
  for (const FileNode* file : files_) count += file->IsChanged() ? 1 : 0;
  for (const FolderNode* folder : folders_) {
    count += (folder->IsChanged() ? 1 : 0) + folder->RecountChanges();
  }
  return count;
}

void FolderNode::SetChangedDown() {
  const int32_t before = CountChanges();
  ForEachFolderDown(this, [](const FolderNode* f) {
    auto* folder = const_cast<FolderNode*>(f);
    folder->changed_ = true;
    for (FileNode* file : folder->files_) file->changed_ = true;
  });
  ForEachFolderDown(this, [](const FolderNode* f) {
    const_cast<FolderNode*>(f)->changed_children_ = f->RecountChanges();
  });
  AddChangesUp(CountChanges() - before);
}

void FolderNode::SetChangedFoldersDown() {
  const int32_t before = CountChanges();
  ForEachFolderDown(this, [](const FolderNode* f) { const_cast<FolderNode*>(f)->changed_ = true; });
  ForEachFolderDown(this, [](const FolderNode* f) {
    const_cast<FolderNode*>(f)->changed_children_ = f->RecountChanges();
  });
  AddChangesUp(CountChanges() - before);
}

void FolderNode::SetNotChangedDown() {
  if (!HasChanges()) return;
  AddChangesUp(-CountChanges());
  ForEachFolderDown(this, [](const FolderNode* f) {
    auto* folder = const_cast<FolderNode*>(f);
    folder->changed_ = false;
    folder->changed_children_ = 0;
    for (FileNode* file : folder->files_) file->changed_ = false;
  });
}

void FolderNode::ApplyNotChangedDown() {
  for (FileNode* file : files_) file->SetChanged(false);
  for (FolderNode* folder : folders_) folder->ApplyNotChangedDown();
  SetChanged(false);
}

void FolderNode::SetNeedsUpdateAndChanged() {
  SetChanged(true);
  needs_update_ = true;
}

bool FolderNode::HasChangedNewItems() const {
  for (const FileNode* file : files_) {
    if (file->IsChanged()) return true;
  }
  for (const FolderNode* folder : folders_) {
    if (folder->IsChanged()) return true;
    if (folder->changed_children_ > 0 && folder->HasChangedNewItems()) return true;
  }
  return false;
}

// ---------------------------------------------------------------- statuses

void FolderNode::SetStatus(FolderStatus status, bool quiet) {
  if (status == status_) return;
  if (!quiet && status_ != kStatusOk) {
    IsErrorReloadSync(status_) ? AddErrorsUp(-1, 0) : AddErrorsUp(0, -1);
  }
  status_ = status;
  if (!quiet && status_ != kStatusOk) {
    IsErrorReloadSync(status_) ? AddErrorsUp(1, 0) : AddErrorsUp(0, 1);
  }
}

void FolderNode::ResetStatus() {
  const Counts counts = CountsOf(*this);
  AddErrorsUp(-counts.reload_sync_errors, -counts.other_errors);
  ForEachFolderDown(this, [](const FolderNode* f) {
    auto* folder = const_cast<FolderNode*>(f);
    folder->status_ = kStatusOk;
    folder->errors_reload_sync_ = 0;
    folder->errors_other_ = 0;
    for (FileNode* file : folder->files_) file->status_ = FileNode::kStatusOk;
  });
}

bool FolderNode::HasError(bool* reload_sync) const {
  if (reload_sync) *reload_sync = errors_reload_sync_ > 0;
  return CountErrors() > 0;
}

bool FolderNode::IsErrorReloadSync(FolderStatus status) {
  return status >= kDeleteError && status <= kCreateError;
}

// ---------------------------------------------------------------- revisions, tree info, inodes

std::shared_ptr<TreeInfo> FolderNode::GetTreeInfo() const {
  if (tree_info_ && tree_info_->GetType() == TreeInfo::kParentTreeType && parent_ != nullptr) {
    return parent_->GetTreeInfo();
  }
  return tree_info_;
}

bool FolderNode::SetTreeInfo(std::shared_ptr<TreeInfo> tree_info) {
  if (tree_info_ != tree_info) tree_info_ = tree_info;
  bool ok = true;
  for (FolderNode* folder : folders_) {
    if (!folder->SetTreeInfo(tree_info)) {
      KLOG(Fatal) << "Failed to update rev info in folder child record in SetTreeInfo.";
      ok = false;
    }
  }
  return ok;
}

bool FolderNode::ApplyLocalRevDown(uint64_t revision) {
  if (tree_info_ && !tree_info_->SetRevision(TreeInfo::Local, revision)) {
    KLOG(Fatal) << "Failed to set revision folder ignored flag in ApplyLocalRevDown.";
    return false;
  }
  bool ok = true;
  for (FolderNode* folder : folders_) {
    if (!folder->ApplyLocalRevDown(revision)) {
      KLOG(Fatal) << "Failed to applyLocalRevDown for folder child in ApplyLocalRevDown.";
      ok = false;
    }
  }
  return ok;
}

bool FolderNode::ApplyUpdateFalse() {
  bool ok = true;
  for (FileNode* file : files_) file->needs_update_ = false;
  for (FolderNode* folder : folders_) {
    folder->needs_update_ = false;
    if (!folder->ApplyUpdateFalse()) {
      KLOG(Fatal) << "Failed to applyUpdateFalse for folder child in ApplyUpdateFalse.";
      ok = false;
    }
  }
  return ok;
}

bool FolderNode::IsRootMountPoint() const {
  return parent_ != nullptr && tree_info_ && parent_->tree_info_ &&
         tree_info_ != parent_->tree_info_;
}

bool FolderNode::RegisterInodesDown(InodeCollection* collection, bool include_self) {
  if (include_self && inode_ != 0 && !AddToInodeCollection(collection, this)) return false;
  for (FileNode* file : files_) {
    if (file->inode_ != 0 && !AddToInodeCollection(collection, file)) return false;
  }
  for (FolderNode* folder : folders_) {
    if (!folder->RegisterInodesDown(collection, true)) return false;
  }
  return true;
}

void FolderNode::UnregisterInodesDown(InodeCollection* collection, bool include_self) {
  if (include_self && inode_ != 0) RemoveFromInodeCollection(collection, this);
  for (FileNode* file : files_) {
    if (file->inode_ != 0) RemoveFromInodeCollection(collection, file);
  }
  for (FolderNode* folder : folders_) folder->UnregisterInodesDown(collection, true);
  inodes_.reset();
}

bool FolderNode::HandInodeCollection(const std::shared_ptr<InodeCollection>& collection,
                                     bool self_in_new, bool self_in_old) {
  if (collection == inodes_) {
    // Same collection: only this folder's own registration may change.
    if (collection && inode_ != 0 && self_in_new != self_in_old) {
      if (self_in_new && !AddToInodeCollection(collection.get(), this)) return false;
      if (!self_in_new) RemoveFromInodeCollection(collection.get(), this);
    }
    ForEachFolderDown(this, [&](const FolderNode* f) {
      const_cast<FolderNode*>(f)->inodes_ = collection;
    });
    return true;
  }
  if (inodes_) UnregisterInodesDown(inodes_.get(), self_in_old);
  if (collection && !RegisterInodesDown(collection.get(), self_in_new)) {
    // Leave the subtree registered nowhere rather than half registered.
    ForgetInodesDown(collection.get(), self_in_new);
    return false;
  }
  ForEachFolderDown(this, [&](const FolderNode* f) {
    const_cast<FolderNode*>(f)->inodes_ = collection;
  });
  return true;
}

bool FolderNode::SetControlledInodeCollection(std::shared_ptr<InodeCollection> collection) {
  // A folder in a tree is registered in its collection; a root is not.
  return HandInodeCollection(collection, parent_ != nullptr, parent_ != nullptr);
}

void FolderNode::InvalidateInodesDown() {
  const std::shared_ptr<InodeCollection> keep = inodes_;
  if (keep) UnregisterInodesDown(keep.get(), parent_ != nullptr);
  ForEachFolderDown(this, [&keep](const FolderNode* f) {
    auto* folder = const_cast<FolderNode*>(f);
    folder->inodes_ = keep;
    folder->inode_ = 0;
    for (FileNode* file : folder->files_) file->inode_ = 0;
  });
}

void FolderNode::ForgetInodesDown(InodeCollection* collection, bool include_self) {
  if (include_self && inode_ != 0) ForgetInode(collection, this);
  for (FileNode* file : files_) {
    if (file->inode_ != 0) ForgetInode(collection, file);
  }
  for (FolderNode* folder : folders_) folder->ForgetInodesDown(collection, true);
}

void FolderNode::MarkChildrenNotExist() {
  for (FileNode* file : files_) file->exists_ = false;
  for (FolderNode* folder : folders_) folder->exists_ = false;
}
