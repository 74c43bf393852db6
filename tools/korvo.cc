// korvo: the command-line program over libkorvo_core.

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/infra/logger.h"
#include "core/settings/app_info.h"
#include "tools/commands.h"
#include "tools/usage.h"

namespace {

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
};

// main searches this table by exact name. "help", "--help", "-h" and "--version" are handled
// before the search and are not entries here.
const Command kCommands[] = {
    {"logcat", &korvo::RunLogcat}, {"hash", &korvo::RunHash},   {"http", &korvo::RunHttp},
    {"account", &korvo::RunAccount}, {"s3", &korvo::RunS3},
    {"mount", &korvo::RunMount},
};

}  // namespace

int main(int argc, char** argv) {
  // The Qt application object is made before anything else runs and lives until main returns.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("korvo"));

  // With no command given, the general usage is shown and its status returned.
  if (argc < 2) return korvo::UsageError("", "", "");
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    return korvo::Help("", "");
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("korvo %s\n", AppInfo::Version());
    return 0;
  }
  if (std::strcmp(argv[1], "help") == 0) {
    // help [COMMAND [VERB]]: the help of that command or verb.
    const std::string command = argc > 2 ? argv[2] : "";
    const std::string verb = argc > 3 ? argv[3] : "";
    // argc 5 is "korvo help C V X", one word more than help takes.
    if (argc > 4) return korvo::UsageError("", "", "help takes a COMMAND and a VERB at most");
    if (!command.empty() && !korvo::KnownCommand(command)) {
      return korvo::UsageError("", "", "unknown command '" + command + "'");
    }
    if (!verb.empty() && !korvo::KnownVerb(command, verb)) {
      return korvo::UsageError(command, "", "unknown " + command + " verb '" + verb + "'");
    }
    return korvo::Help(command, verb);
  }
  const Command* command = nullptr;
  for (const Command& candidate : kCommands) {
    // The loop runs to the end, so if two entries shared a name, the later one would win.
    if (std::strcmp(argv[1], candidate.name) == 0) command = &candidate;
  }
  if (command == nullptr) {
    return korvo::UsageError("", "", std::string("unknown command '") + argv[1] + "'");
  }
  // The command sees only what follows its name. For "korvo hash --type T f", args is {"--type",
  // "T", "f"}.
  const std::vector<std::string> args(argv + 2, argv + argc);
  KLOG(Info) << "korvo " << command->name << ", " << args.size() << " argument(s)";
  const int status = command->run(args);
  KLOG(Info) << "korvo " << command->name << " finished with status " << status;
  // Logs are flushed only after a command ran. The usage, help and version paths return earlier
  // without this call.
  LoggerWrapper::FinishWriteLogs();
  return status;
}
