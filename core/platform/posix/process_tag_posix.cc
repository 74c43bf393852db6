#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/process_tag.h"

namespace platform {

std::string ProcessTag(int64_t pid) {
  if (pid <= 0) return std::string();
  // /proc/PID/stat: "PID (COMM) STATE ..." with the start time (clock ticks
  // since boot) as the 22nd field; COMM may hold blanks and parentheses, so
  // the fields are counted from the last ')'.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::string();
  char buffer[1024];
  const size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  buffer[got] = '\0';
  const char* at = std::strrchr(buffer, ')');
  if (at == nullptr) return std::string();
  // After ')' come field 3 (state) onwards; the start time is field 22.
  int field = 2;
  for (const char* c = at + 1; *c != '\0'; ++c) {
    if (*c != ' ') continue;
    if (++field == 22) {
      unsigned long long start = 0;
      if (std::sscanf(c + 1, "%llu", &start) != 1) return std::string();
      return std::to_string(pid) + ":" + std::to_string(start);
    }
  }
  return std::string();
}

}  // namespace platform
