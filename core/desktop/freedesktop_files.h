#ifndef KORVO_CORE_DESKTOP_FREEDESKTOP_FILES_H_
#define KORVO_CORE_DESKTOP_FREEDESKTOP_FILES_H_

// Not exported: the parsers of the desktop's text files, for core/desktop
// only.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace desktop_internal {

std::string Trim(const std::string& text);
// The lines of |text|, without their "\n".
std::vector<std::string> Lines(const std::string& text);
// The keys of the INI-style group |group| ("Desktop Entry"), values as
// written (escapes kept).
std::map<std::string, std::string> IniGroup(const std::string& text, const std::string& group);
// A desktop entry's string value: backslash, newline, tab and return escaped.
std::string EscapeEntryValue(const std::string& value);
// One argument of an Exec key, quoted when it holds a reserved character,
// '%' doubled (it starts field codes), then escaped as any string value.
std::string ExecArgument(const std::string& argument);
// The index of the bookmark line labelled |name| (-1 when none). A line is
// "URI" or "URI label"; without a label the file manager shows the folder's
// name.
int FindBookmark(const std::vector<std::string>& lines, const std::string& name);
// One shell-like value of os-release: quotes removed, escapes resolved.
std::string OsReleaseValue(const std::string& raw);
// The keys and values of an os-release file's text.
std::map<std::string, std::string> ParseOsRelease(const std::string& text);
// An os-release identifier as a tag: lower case, letters, digits, '.' and
// '_' only.
std::string TagPart(const std::string& text);
// Whether |text| is |size| hex digits.
bool IsHex(const std::string& text, size_t size);
// The profile folder profiles.ini names as the default one: the one an
// installation uses ([Install...] Default=), else the profile marked
// Default=1, else the first. "" when it names none.
std::string DefaultFirefoxProfile(const std::string& ini);

}  // namespace desktop_internal

#endif  // KORVO_CORE_DESKTOP_FREEDESKTOP_FILES_H_
