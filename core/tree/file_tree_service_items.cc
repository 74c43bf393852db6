/*
 * Recognizes the names that sync leaves out: files by the `.cloud` and `.korvo` prefixes,
 * temporary or partial-download suffixes, `~$` and `.~` prefixes and four fixed system names, all
 * compared case-blind except the prefixes; folders by the `.korvo` prefix and two fixed system
 * names.
 */
#include "core/tree/file_tree.h"

#include "core/text/encoding_utils.h"

// ---------------------------------------------------------------- service items

namespace service_items {

bool IsServiceFileName(std::string_view name) {
  if (name.empty()) return false;
  // Both prefixes are six characters, so the size test only rejects shorter names before the
  // prefix checks.
  if (name.size() >= 6 && (name.starts_with(".cloud") || name.starts_with(".korvo"))) return true;
  if (IEndsWithASCII(name, ".tmp") || name.ends_with(".~") || IEndsWithASCII(name, ".crdownload")) {
    return true;
  }
  if (IEqualsASCII(name, "default.ini") || IEqualsASCII(name, "thumbs.db") ||
      IEqualsASCII(name, "desktop.ini") || IEqualsASCII(name, "$RECYCLE.BIN")) {
    return true;
  }
  return name.starts_with("~$") || name.starts_with(".~");
}

bool IsServiceFolderName(std::string_view name) {
  // Every folder name accepted below has at least six characters, so shorter names can be rejected
  // at once.
  if (name.size() < 6) return false;
  return name.starts_with(".korvo") || IEqualsASCII(name, "System Volume Information") ||
         IEqualsASCII(name, "$RECYCLE.BIN");
}

}  // namespace service_items
