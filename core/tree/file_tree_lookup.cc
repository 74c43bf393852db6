/*
 * Finds children of a folder by name and walks '/'-separated paths through folders. The Find
 * template does every name lookup: it tries an exact match in the name set, then for
 * case-insensitive lookups it tries a lowercase key in the name set and in the lowercase index.
 * The FindX, GetX, HasX and NamedLike forms differ only in which of its outputs they request. The
 * non-const overloads cast const away from the const result. The path walkers resolve each
 * component with GetFolder and clear *exact whenever any component matched only
 * case-insensitively.
 */
#include "core/tree/file_tree.h"

#include <iterator>
#include <string>
#include <utility>

#include "core/infra/logger.h"
#include "core/text/encoding_utils.h"
#include "core/tree/file_tree_internal.h"

// ---------------------------------------------------------------- lookups

template <class Node>
ChildIter<const Node> FolderNode::Find(std::string_view name, bool case_insensitive, bool* exact,
                                       std::string_view lowercase_key, bool* flag) const {
  const auto& set = TreeOps<Node>::Set(*this);
  const auto& index = TreeOps<Node>::Index(*this);
  // Both outputs start true. An exact hit returns with them unchanged.
  if (exact) *exact = true;
  if (flag) *flag = true;
  auto it = set.find(name);
  if (it != set.end()) return {it, *it};
  // A case-sensitive miss returns an empty result and leaves *exact true.
  if (!case_insensitive) return {};
  if (exact) *exact = false;

  // The key is the caller's lowercase_key when it is non-empty, otherwise it is computed here.
  // When the name is already lowercase, the name itself is used and no copy is made.
  std::string computed;
  std::string_view key = lowercase_key;
  if (key.empty()) {
    bool already = false;
    if (!LowercaseIfNeeded(name, &computed, &already)) {
      KLOG(Fatal) << "Failed to lowercase name: " << name;
      return {};
    }
    key = already ? name : std::string_view(computed);
  }
  // A child literally named the lowercase key wins before the index is consulted. For example, a
  // lookup of "Readme" finds a child named "readme" here. *flag then records whether the index
  // also holds that key.
  if (key != name) {
    it = set.find(key);
    if (it != set.end()) {
      if (flag) *flag = index.find(key) != index.end();
      return {it, *it};
    }
  }
  // The index yields a node pointer, not a set position. The code also expects children that share
  // a lowercase name to sit next to each other.
  auto entry = index.find(key);
  if (entry == index.end()) return {};
  const Node* candidate = *entry;
  if (flag) {
    // *flag becomes false when the following index entry has the same lowercase name. Otherwise it
    // is true only if no child is named exactly the key. For example, "ABC" and "Abc" both indexed
    // under "abc" give false.
    auto next = std::next(entry);
    *flag = next != index.end() && (*next)->GetNameLowercase() == key
                ? false
                : set.find(key) == set.end();
  }
  // The set iterator is recovered by looking up the candidate's real name. A miss means the set
  // and the index disagree.
  it = set.find(candidate->GetName());
  if (it == set.end()) {
    KLOG(Fatal) << "Corrupted internal tree structure, " << candidate->GetName();
    return {};
  }
  return {it, *it};
}

// Passes no precomputed key and requests no flag.
ChildIter<const FileNode> FolderNode::FindFile(std::string_view name, bool case_insensitive,
                                               bool* exact) const {
  return Find<FileNode>(name, case_insensitive, exact, {}, nullptr);
}

ChildIter<const FolderNode> FolderNode::FindFolder(std::string_view name, bool case_insensitive,
                                                   bool* exact) const {
  return Find<FolderNode>(name, case_insensitive, exact, {}, nullptr);
}

ChildIter<FileNode> FolderNode::FindFile(std::string_view name, bool case_insensitive,
                                         bool* exact) {
  // Reuses the const search and casts the found node back to mutable.
  const auto found = std::as_const(*this).FindFile(name, case_insensitive, exact);
  return {found.it, const_cast<FileNode*>(found.node)};
}

ChildIter<FolderNode> FolderNode::FindFolder(std::string_view name, bool case_insensitive,
                                             bool* exact) {
  const auto found = std::as_const(*this).FindFolder(name, case_insensitive, exact);
  return {found.it, const_cast<FolderNode*>(found.node)};
}

const FileNode* FolderNode::GetFile(std::string_view name, bool case_insensitive,
                                    bool* exact) const {
  return FindFile(name, case_insensitive, exact).node;
}

const FolderNode* FolderNode::GetFolder(std::string_view name, bool case_insensitive,
                                        bool* exact) const {
  return FindFolder(name, case_insensitive, exact).node;
}

FileNode* FolderNode::GetFile(std::string_view name, bool case_insensitive, bool* exact) {
  return const_cast<FileNode*>(std::as_const(*this).GetFile(name, case_insensitive, exact));
}

FolderNode* FolderNode::GetFolder(std::string_view name, bool case_insensitive, bool* exact) {
  return const_cast<FolderNode*>(std::as_const(*this).GetFolder(name, case_insensitive, exact));
}

// Does not report exactness, only presence and the flag.
bool FolderNode::HasFile(std::string_view name, bool case_insensitive, bool* flag) const {
  return !Find<FileNode>(name, case_insensitive, nullptr, {}, flag).IsEnd();
}

bool FolderNode::HasFolder(std::string_view name, bool case_insensitive, bool* flag) const {
  return !Find<FolderNode>(name, case_insensitive, nullptr, {}, flag).IsEnd();
}

// Passes the node's stored lowercase form so it need not be recomputed. When that form is empty
// because the name is already lowercase, Find computes the key itself.
bool FolderNode::HasFileNamedLike(const ChildNode* node, bool case_insensitive,
                                  bool* flag) const {
  return !Find<FileNode>(node->GetName(), case_insensitive, nullptr, node->GetNameLowercase(),
                         flag)
              .IsEnd();
}

bool FolderNode::HasFolderNamedLike(const ChildNode* node, bool case_insensitive,
                                    bool* flag) const {
  return !Find<FolderNode>(node->GetName(), case_insensitive, nullptr,
                           node->GetNameLowercase(), flag)
              .IsEnd();
}

// Files are checked first. The folder search runs only when no file matches.
bool FolderNode::HasChild(std::string_view name, bool case_insensitive) const {
  return HasFile(name, case_insensitive) || HasFolder(name, case_insensitive);
}

bool FolderNode::HasChildNamedLike(const ChildNode* node, bool case_insensitive,
                                   bool* flag) const {
  // When no file matches, the folder search overwrites *flag.
  return HasFileNamedLike(node, case_insensitive, flag) ||
         HasFolderNamedLike(node, case_insensitive, flag);
}

// ---------------------------------------------------------------- navigation

std::tuple<const FolderNode*, std::string_view> FolderNode::TraversePath(
    std::string_view path, bool case_insensitive, bool* exact) const {
  // Every component before the last slash must be an existing folder. The text after the last
  // slash is returned unresolved. For example, "a/b/c.txt" gives folder b and "c.txt", and a path
  // with no slash gives this folder and the whole path. A missing component gives a null folder
  // and an empty name.
  if (exact) *exact = true;
  const FolderNode* folder = this;
  size_t slash;
  while ((slash = path.find('/')) != std::string_view::npos) {
    bool component_exact = true;
    folder = folder->GetFolder(path.substr(0, slash), case_insensitive, &component_exact);
    if (folder == nullptr) return {nullptr, std::string_view()};
    if (exact && !component_exact) *exact = false;
    path.remove_prefix(slash + 1);
  }
  return {folder, path};
}

std::tuple<FolderNode*, std::string_view> FolderNode::TraversePath(std::string_view path,
                                                                   bool case_insensitive,
                                                                   bool* exact) {
  auto [folder, last] = std::as_const(*this).TraversePath(path, case_insensitive, exact);
  return {const_cast<FolderNode*>(folder), last};
}

// Both outputs are reset first, so a failure leaves them null. When a folder and a file share the
// last name and both are requested, only *folder is set.
bool FolderNode::GetItemAtPath(std::string_view path, FolderNode** folder, FileNode** file,
                               bool case_insensitive) {
  if (folder) *folder = nullptr;
  if (file) *file = nullptr;
  if (path.empty()) {
    KLOG(Fatal) << "Empty path passed to GetItemAtPath.";
    return false;
  }
  auto [parent, last] = TraversePath(path, case_insensitive);
  if (parent == nullptr) return false;
  if (folder) {
    *folder = parent->GetFolder(last, case_insensitive);
    if (*folder) return true;
  }
  if (file) {
    *file = parent->GetFile(last, case_insensitive);
    if (*file) return true;
  }
  return false;
}

// Returns null when the path names a file, because only the folder slot is requested.
FolderNode* FolderNode::GetFolderAtPath(std::string_view path, bool case_insensitive) {
  FolderNode* folder = nullptr;
  GetItemAtPath(path, &folder, nullptr, case_insensitive);
  return folder;
}

FileNode* FolderNode::GetFileAtPath(std::string_view path, bool case_insensitive) {
  FileNode* file = nullptr;
  GetItemAtPath(path, nullptr, &file, case_insensitive);
  return file;
}

// Descends while components, including the last, exist as folders, and stops at the first missing
// one. *rest gets the unresolved remainder. For example, for "a/b/c" with only a present, it
// returns a with rest "b/c". With all three present, it returns c with an empty rest.
FolderNode* FolderNode::TraversePathToLastExistingDir(std::string_view path,
                                                      std::string_view* rest,
                                                      bool case_insensitive, bool* exact) {
  if (exact) *exact = true;
  if (rest) *rest = std::string_view();
  if (path.empty()) {
    KLOG(Fatal) << "Empty path.";
    return nullptr;
  }
  FolderNode* folder = this;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    bool component_exact = true;
    FolderNode* next = folder->GetFolder(path.substr(0, slash), case_insensitive,
                                         &component_exact);
    if (next == nullptr) break;
    if (exact && !component_exact) *exact = false;
    folder = next;
    // With no slash left, the path becomes empty and the loop ends.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  if (rest) *rest = path;
  return folder;
}

// Works like TraversePath but creates each missing component before the last, which is returned in
// *last_name. *first_created receives the topmost folder made. Created components never clear
// *exact.
FolderNode* FolderNode::TraversePathAndCreateDirs(std::string_view path,
                                                  std::string_view* last_name,
                                                  bool case_insensitive, bool* exact,
                                                  FolderNode** first_created) {
  if (exact) *exact = true;
  if (first_created) *first_created = nullptr;
  if (last_name) *last_name = std::string_view();
  FolderNode* folder = this;
  size_t slash;
  while ((slash = path.find('/')) != std::string_view::npos) {
    const std::string_view name = path.substr(0, slash);
    bool component_exact = true;
    FolderNode* next = folder->GetFolder(name, case_insensitive, &component_exact);
    if (next == nullptr) {
      // A file with the same name as the missing component is deleted before the folder is made in
      // its place.
      ChildIter<FileNode> file = folder->FindFile(name, case_insensitive);
      if (!file.IsEnd()) {
        KLOG(Fail) << "Deleting file named as folder while TraversePathAndCreateDirs: " << name;
        if (!folder->DeleteFile(&file)) {
          KLOG(Fatal) << "Failed to delete file.";
          return nullptr;
        }
      }
      ChildIter<FolderNode> created;
      if (!folder->CreateFolder(std::string(name), &created, 0, 0, false, false)) {
        KLOG(Fatal) << "Failed to create folder: " << name;
        return nullptr;
      }
      next = created.node;
      if (first_created && *first_created == nullptr) *first_created = next;
    } else if (exact && !component_exact) {
      *exact = false;
    }
    folder = next;
    path.remove_prefix(slash + 1);
  }
  if (last_name) *last_name = path;
  return folder;
}

// Explicit instantiations used by derived folders.
template ChildIter<const FileNode> FolderNode::Find<FileNode>(std::string_view, bool, bool*,
                                                              std::string_view, bool*) const;
template ChildIter<const FolderNode> FolderNode::Find<FolderNode>(std::string_view, bool, bool*,
                                                                  std::string_view, bool*) const;
