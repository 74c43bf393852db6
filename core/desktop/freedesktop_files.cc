// The text files of the freedesktop.org desktop that the desktop integration
// reads and writes: desktop entries, bookmarks, os-release, Firefox's
// profiles.ini. Pure functions over their text.

#include "core/desktop/freedesktop_files.h"

#include <QString>
#include <QUrl>
#include <cctype>

namespace desktop_internal {

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// The keys of the INI-style group |group| ("Desktop Entry"), values as
// written (escapes kept).
std::map<std::string, std::string> IniGroup(const std::string& text, const std::string& group) {
  std::map<std::string, std::string> keys;
  bool inside = false;
  for (const std::string& raw : Lines(text)) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      inside = line == "[" + group + "]";
      continue;
    }
    const size_t equals = line.find('=');
    if (!inside || equals == std::string::npos) continue;
    keys.emplace(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
  }
  return keys;
}

// A desktop entry's string value: backslash, newline, tab and return escaped.
std::string EscapeEntryValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec key, quoted when it holds a reserved character,
// '%' doubled (it starts field codes), then escaped as any string value.
std::string ExecArgument(const std::string& argument) {
  static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (argument.find_first_of(kReserved) == std::string::npos) {
    quoted = argument;
  } else {
    quoted = "\"";
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    out += c;
    if (c == '%') out += '%';
  }
  return EscapeEntryValue(out);
}

// The bookmark lines of the file manager and the index of the one labelled
// |name| (-1 when none). A line is "URI" or "URI label"; without a label
// the file manager shows the folder's name.
int FindBookmark(const std::vector<std::string>& lines, const std::string& name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t blank = line.find(' ');
    std::string label;
    if (blank != std::string::npos) {
      label = line.substr(blank + 1);
    } else {
      const QUrl url(QString::fromStdString(line));
      label = url.fileName(QUrl::FullyDecoded).toStdString();
    }
    if (!line.empty() && label == name) return static_cast<int>(i);
  }
  return -1;
}

// One shell-like value of os-release: quotes removed, escapes resolved.
std::string OsReleaseValue(const std::string& raw) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
      out += raw[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> ParseOsRelease(const std::string& text) {
  std::map<std::string, std::string> values;
  for (const std::string& raw : Lines(text)) {
    const std::string line = Trim(raw);
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    values[line.substr(0, equals)] = OsReleaseValue(line.substr(equals + 1));
  }
  return values;
}

// An os-release identifier as a tag: lower case, letters, digits, '.' and
// '_' only.
std::string TagPart(const std::string& text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) || c == '.' ? static_cast<char>(std::tolower(u)) : '_';
  }
  return out;
}

bool IsHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The profile folder profiles.ini names as the default one: the one an
// installation uses ([Install...] Default=), else the profile marked
// Default=1, else the first. "" when it names none.
std::string DefaultFirefoxProfile(const std::string& ini) {
  struct Section {
    std::string name;
    std::map<std::string, std::string> keys;
  };
  std::vector<Section> sections;
  for (const std::string& raw : Lines(ini)) {
    const std::string line = Trim(raw);
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    const size_t equals = line.find('=');
    if (sections.empty() || equals == std::string::npos) continue;
    sections.back().keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  auto starts = [](const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
  };
  for (const Section& s : sections) {
    const auto it = s.keys.find("Default");
    if (starts(s.name, "Install") && it != s.keys.end() && !it->second.empty()) {
      return it->second;
    }
  }
  std::string first;
  for (const Section& s : sections) {
    const auto path = s.keys.find("Path");
    if (!starts(s.name, "Profile") || path == s.keys.end() || path->second.empty()) continue;
    const auto is_default = s.keys.find("Default");
    if (is_default != s.keys.end() && is_default->second == "1") return path->second;
    if (first.empty()) first = path->second;
  }
  return first;
}

}  // namespace desktop_internal
