/*
 * Implements logcat. Each named file is read whole into memory, decoded by ReadLogFile, and its
 * text is written to standard output. Each damaged record is reported with its offset on standard
 * error and logged. Like an unreadable file, it sets the status to 1 without stopping the
 * remaining files.
 */
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/infra/log_file_reader.h"
#include "core/infra/logger.h"
#include "tools/commands.h"
#include "tools/usage.h"

namespace korvo {

int RunLogcat(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help("logcat", "");
  if (args.empty()) return UsageError("logcat", "", "");
  int status = 0;
  for (const std::string& name : args) {
    std::ifstream in(name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end sets eof, which is not an error. A file that could not be opened has
    // failbit without eofbit, so it is caught here.
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "korvo: %s: cannot read the file\n", name.c_str());
      KLOG(Fail) << "logcat cannot read " << name;
      status = 1;
      continue;
    }
    std::string text;
    std::vector<DamagedLogRecord> damaged;
    ReadLogFile(bytes, &text, &damaged);
    std::fwrite(text.data(), 1, text.size(), stdout);
    for (const DamagedLogRecord& record : damaged) {
      std::fprintf(stderr, "korvo: %s: damaged record at offset %zu: %s\n",
                   name.c_str(), record.offset, record.reason.c_str());
      KLOG(Fail) << "logcat: damaged record in " << name << " at offset "
                 << record.offset << ": " << record.reason;
      status = 1;
    }
  }
  std::fflush(stdout);
  return status;
}

}  // namespace korvo
