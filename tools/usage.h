#ifndef KORVO_TOOLS_USAGE_H_
#define KORVO_TOOLS_USAGE_H_

#include <cstdio>
#include <string>
#include <vector>

// The usage texts of every command, in one table: `korvo --help` lists them
// all, `korvo COMMAND --help` and `korvo COMMAND VERB --help` the forms of
// that command or verb, and a usage error the same text on standard error.
namespace korvo {

// True when |args| holds "--help": it asks for help wherever it stands and
// is never an account name, a path or a file name.
bool AsksForHelp(const std::vector<std::string>& args);

// Prints the usage of |command| ("" for every command), of its |verb| when
// that names one of its forms (else of the whole command), with a short
// description of each option.
void PrintUsage(std::FILE* out, const std::string& command, const std::string& verb);

// The help asked for: the usage on standard output, exit status 0.
int Help(const std::string& command, const std::string& verb);

// A usage error: "korvo: WHY" (when given) and the usage on standard error;
// exit status 2.
int UsageError(const std::string& command, const std::string& verb, const std::string& why);

// Whether |command| is a command of the table, and |verb| one of its verbs.
bool KnownCommand(const std::string& command);
bool KnownVerb(const std::string& command, const std::string& verb);

}  // namespace korvo

#endif  // KORVO_TOOLS_USAGE_H_
