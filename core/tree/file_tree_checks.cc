#include "core/tree/file_tree.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "core/infra/logger.h"
#include "core/tree/file_tree_internal.h"
#include "core/tree/inode_collection.h"

using tree_internal::ForEachFolderDown;

// ---------------------------------------------------------------- checks

namespace {

// Logs one disagreement of a check.
bool Mismatch(const char* check, const FolderNode* folder, const char* what, int64_t stored,
              int64_t counted) {
  KLOG(Fatal) << check << ": " << what << " of \"" << folder->CollectPath() << "\" is "
              << stored << ", counted " << counted << ".";
  return false;
}

}  // namespace

bool FolderNode::ValidateChangedDown() const {
  bool ok = true;
  ForEachFolderDown(this, [&ok](const FolderNode* folder) {
    const int32_t counted = folder->RecountChanges();
    if (counted != folder->changed_children_) {
      ok = Mismatch("ValidateChangedDown", folder, "changed children", folder->changed_children_,
                    counted);
    }
  });
  return ok;
}

bool FolderNode::ValidateNotChangedDown() const {
  bool ok = true;
  ForEachFolderDown(this, [&ok](const FolderNode* folder) {
    int64_t changed = folder->changed_children_;
    for (const FileNode* file : folder->files_) changed += file->IsChanged() ? 1 : 0;
    for (const FolderNode* child : folder->folders_) changed += child->IsChanged() ? 1 : 0;
    if (changed != 0) ok = Mismatch("ValidateNotChangedDown", folder, "changes", changed, 0);
  });
  return ok;
}

bool FolderNode::ValidateErrorCounters() const {
  bool ok = true;
  struct Recount {
    static void Errors(const FolderNode* folder, int64_t* reload, int64_t* other) {
      for (const FileNode* file : folder->IterFiles()) {
        if (!file->IsStatusOK()) ++*(FileNode::IsErrorReloadSync(file->GetStatus()) ? reload : other);
      }
      for (const FolderNode* child : folder->IterFolders()) {
        if (!child->IsStatusOK()) {
          ++*(FolderNode::IsErrorReloadSync(child->GetStatus()) ? reload : other);
        }
        Errors(child, reload, other);
      }
    }
  };
  ForEachFolderDown(this, [&ok](const FolderNode* folder) {
    int64_t reload = 0, other = 0;
    Recount::Errors(folder, &reload, &other);
    if (reload != folder->errors_reload_sync_) {
      ok = Mismatch("ValidateErrorCounters", folder, "reload sync errors",
                    folder->errors_reload_sync_, reload);
    }
    if (other != folder->errors_other_) {
      ok = Mismatch("ValidateErrorCounters", folder, "other errors", folder->errors_other_, other);
    }
  });
  return ok;
}

bool FolderNode::ValidateInodeCollection() const {
  bool ok = true;
  const InodeCollection* collection = inodes_.get();
  size_t files = 0, folders = 0;
  ForEachFolderDown(this, [&](const FolderNode* folder) {
    if (folder->inodes_.get() != collection) {
      KLOG(Fatal) << "ValidateInodeCollection: \"" << folder->CollectPath()
                  << "\" holds another inode collection.";
      ok = false;
    }
    if (collection == nullptr) return;
    if (folder != this || parent_ != nullptr) {
      if (folder->inode_ != 0) {
        ++folders;
        if (!collection->HasFolderWithInode(folder->inode_)) {
          KLOG(Fatal) << "ValidateInodeCollection: folder \"" << folder->CollectPath()
                      << "\" ino_" << folder->inode_ << " is not registered.";
          ok = false;
        }
      }
    }
    for (const FileNode* file : folder->files_) {
      if (file->inode_ == 0) continue;
      ++files;
      if (!collection->HasFileWithInode(file->inode_)) {
        KLOG(Fatal) << "ValidateInodeCollection: file \"" << file->CollectPath() << "\" ino_"
                    << file->inode_ << " is not registered.";
        ok = false;
      }
    }
  });
  // A whole tree: the collection holds exactly its nodes.
  if (collection != nullptr && parent_ == nullptr &&
      (collection->FileCount() != files || collection->FolderCount() != folders)) {
    KLOG(Fatal) << "ValidateInodeCollection: the collection holds " << collection->FileCount()
                << " files and " << collection->FolderCount() << " folders, the tree "
                << files << " and " << folders << ".";
    ok = false;
  }
  return ok;
}

bool FolderNode::ValidateParentNotNull() const {
  bool ok = true;
  ForEachFolderDown(this, [&ok](const FolderNode* folder) {
    for (const FileNode* file : folder->files_) {
      if (file->parent_ != folder) {
        KLOG(Fatal) << "ValidateParentNotNull: file " << file->GetName() << " of \""
                    << folder->CollectPath() << "\" has another parent.";
        ok = false;
      }
    }
    for (const FolderNode* child : folder->folders_) {
      if (child->parent_ != folder) {
        KLOG(Fatal) << "ValidateParentNotNull: folder " << child->GetName() << " of \""
                    << folder->CollectPath() << "\" has another parent.";
        ok = false;
      }
    }
  });
  return ok;
}

bool FolderNode::ValidateUpdateFalse() const {
  bool ok = true;
  ForEachFolderDown(this, [&](const FolderNode* folder) {
    if (folder != this && folder->needs_update_) {
      KLOG(Fatal) << "ValidateUpdateFalse: folder \"" << folder->CollectPath()
                  << "\" needs update.";
      ok = false;
    }
    for (const FileNode* file : folder->files_) {
      if (file->needs_update_) {
        KLOG(Fatal) << "ValidateUpdateFalse: file \"" << file->CollectPath() << "\" needs update.";
        ok = false;
      }
    }
  });
  return ok;
}

bool FolderNode::ValidateAccessMode() const {
  // Every folder below one with tree information must reach tree information.
  bool ok = true;
  const bool expected = GetTreeInfo() != nullptr;
  ForEachFolderDown(this, [&](const FolderNode* folder) {
    if ((folder->GetTreeInfo() != nullptr) != expected) {
      KLOG(Fatal) << "ValidateAccessMode: \"" << folder->CollectPath()
                  << "\" disagrees on tree information.";
      ok = false;
    }
  });
  return ok;
}

bool FolderNode::ValidateIndices() const {
  bool ok = true;
  ForEachFolderDown(this, [&ok](const FolderNode* folder) {
    size_t files = 0, folders = 0;
    for (const FileNode* file : folder->files_) {
      if (file->NameIsLowercase()) continue;
      ++files;
      auto [first, last] = folder->files_lowercase_.equal_range(file->GetNameLowercase());
      if (std::find(first, last, file) == last) {
        KLOG(Fatal) << "ValidateIndices: file " << file->GetName() << " is not indexed.";
        ok = false;
      }
    }
    for (const FolderNode* child : folder->folders_) {
      if (child->NameIsLowercase()) continue;
      ++folders;
      auto [first, last] = folder->folders_lowercase_.equal_range(child->GetNameLowercase());
      if (std::find(first, last, child) == last) {
        KLOG(Fatal) << "ValidateIndices: folder " << child->GetName() << " is not indexed.";
        ok = false;
      }
    }
    if (files != folder->files_lowercase_.size() || folders != folder->folders_lowercase_.size()) {
      KLOG(Fatal) << "ValidateIndices: \"" << folder->CollectPath()
                  << "\" has stray lowercase entries.";
      ok = false;
    }
  });
  return ok;
}

// ---------------------------------------------------------------- printing

void FolderNode::Print(std::ostream& out, bool with_files, bool with_details,
                       unsigned indent) const {
  const std::string pad(2 * indent, ' ');
  out << pad << "[" << (GetName().empty() ? std::string_view("/") : GetName()) << "] ino_"
      << inode_;
  if (with_details) {
    out << " changes=" << changed_children_ << (changed_ ? " changed" : "")
        << " errors=" << CountErrors() << " status=" << static_cast<int>(status_);
  }
  out << "\n";
  for (const FolderNode* folder : folders_) folder->Print(out, with_files, with_details, indent + 1);
  if (!with_files) return;
  for (const FileNode* file : files_) {
    out << pad << "  " << file->GetName() << " ino_" << file->GetInode();
    if (with_details) {
      out << " " << file->GetSize() << "b " << file->GetHash().ToDisplayString()
          << (file->IsChanged() ? " changed" : "") << " status=" << static_cast<int>(file->GetStatus());
    }
    out << "\n";
  }
}

std::string FolderNode::Dump(bool with_files) const {
  std::ostringstream out;
  Print(out, with_files, true, 0);
  return out.str();
}
