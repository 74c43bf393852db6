/*
 * Prints korvo's command-line help from one table of command forms. PrintUsage selects the forms
 * of one command, or all of them when the command is empty, narrowed to one verb when that verb is
 * known. It prints the synopses, then each form's summary and options, then the command's notes,
 * and finally the network options if any selected form uses the network. Help sends this to
 * standard output and returns 0; UsageError sends an optional reason and the same text to standard
 * error and returns 2. KnownCommand and KnownVerb check names against the same table.
 */
#include "tools/usage.h"

#include <algorithm>

#include "core/hash/hashes.h"

namespace korvo {
namespace {

// One form of a command.
struct Form {
  // Matched against the command name by KnownCommand, KnownVerb and PrintUsage.
  const char* command;
  const char* verb;      // "" for a command without verbs
  const char* synopsis;  // after "korvo "
  const char* summary;   // what it does; lines after the first are indented
  const char* options;   // "OPTION\tdescription" lines, or ""
  bool network;          // takes the NETWORK OPTIONS
};

// Forms of one command sit together, and a command and verb pair may appear twice (account add, s3
// rm, s3 get, s3 put), so asking for one verb prints every form with that pair, in table order.
constexpr Form kForms[] = {
    {"hash", "", "hash --type TYPE FILE...",
     "print each FILE's content hash in the layout of sha256sum (FILE '-' is standard\n"
     "input); exit status 1 if a file cannot be read",
     "--type TYPE\tthe hash (see TYPE below)\n", false},
    {"logcat", "", "logcat FILE...",
     "print the text of daily log files; exit status 1 if a record is damaged or a file\n"
     "cannot be read",
     "", false},
    {"http", "get", "http get URL [--range BEGIN-END] [-o FILE] [--timeout S] [NETWORK OPTIONS]",
     "one GET through the library's request engine; the body goes to standard output\n"
     "or FILE",
     "--range BEGIN-END\tonly these bytes (inclusive)\n"
     "-o FILE\twrite the body to FILE (replaced only when the exchange succeeded)\n"
     "--timeout S\tthe exchange's timeout in seconds (1..86400)\n",
     true},
    {"http", "put", "http put URL FILE [--timeout S] [NETWORK OPTIONS]",
     "send FILE as the body of a PUT and print the server's reply",
     "--timeout S\tthe exchange's timeout in seconds (1..86400)\n", true},
    {"account", "add",
     "account add s3 NAME --endpoint HOST[:PORT] --bucket BUCKET --region REGION\n"
     "    --access-key ID [--service generic|amazon|skiff] [--root PATH]",
     "store an S3 account under NAME (replacing one of that name); the secret access\n"
     "key is read from standard input, one line (prompted for without echo on a terminal)",
     "--endpoint HOST[:PORT]\tthe S3 server, no scheme or path\n"
     "--bucket BUCKET\tthe bucket\n"
     "--region REGION\tthe region the requests are signed for\n"
     "--access-key ID\tthe access key id\n"
     "--service generic|amazon|skiff\tthe kind of S3 service (default generic)\n"
     "--root PATH\tthe folder of the bucket the account works in (default its top)\n",
     false},
    {"account", "add", "account add webdav NAME --server URL [--fallback URL] --login LOGIN",
     "store a WebDAV account under NAME; the password is read from standard input, one\n"
     "line; the server is probed and the one that answered is printed",
     "--server URL\tthe WebDAV server\n"
     "--fallback URL\tthe server to use when the first does not answer\n"
     "--login LOGIN\tthe user name\n",
     false},
    {"account", "list", "account list",
     "one line per account, sorted by name: NAME, kind, endpoint/bucket or server", "", false},
    {"account", "remove", "account remove NAME [NETWORK OPTIONS]",
     "remove the account NAME; an S3 account's interrupted uploads are aborted on the\n"
     "server first",
     "", true},
    {"s3", "check", "s3 check ACCOUNT [NETWORK OPTIONS]",
     "list the account's root, to see that the account works", "", true},
    {"s3", "ls", "s3 ls ACCOUNT [PATH] [-h] [NETWORK OPTIONS]",
     "list one folder level: folders first as NAME/, then files as SIZE MTIME NAME;\n"
     "a PATH that is a file or no folder is an error",
     "-h\tsizes in human units (K, M, G: powers of 1024)\n", true},
    {"s3", "tree", "s3 tree ACCOUNT [--summary] [NETWORK OPTIONS]",
     "list every item: folders as PATH/, files as SIZE HASH PATH (HASH as 'korvo hash\n"
     "--type s3' prints it; an object uploaded in parts shows its ETag, \"...-N\"); then\n"
     "the summary on standard error",
     "--summary\tprint only the summary\n", true},
    {"s3", "mkdir", "s3 mkdir ACCOUNT PATH [NETWORK OPTIONS]", "make the folder PATH", "", true},
    {"s3", "rm", "s3 rm ACCOUNT PATH [NETWORK OPTIONS]",
     "delete the file PATH, or the empty folder PATH when PATH ends in /", "", true},
    {"s3", "rm", "s3 rm -r ACCOUNT REMOTEDIR/ [--dry-run] [NETWORK OPTIONS]",
     "delete every object below the folder REMOTEDIR, markers included, then the\n"
     "folder; nothing outside it (the root itself is refused)",
     "--dry-run\tprint the lines, delete nothing\n", true},
    {"s3", "mv", "s3 mv ACCOUNT OLD NEW [NETWORK OPTIONS]",
     "rename the file OLD to NEW (a copy on the condition that OLD is unchanged, then\n"
     "a delete)",
     "", true},
    {"s3", "link", "s3 link ACCOUNT PATH [NETWORK OPTIONS]",
     "make the file PATH publicly readable and print its address", "", true},
    {"s3", "get", "s3 get ACCOUNT REMOTE LOCAL [--transfers N] [NETWORK OPTIONS]",
     "download the object REMOTE to the file LOCAL, verified, replacing LOCAL only\n"
     "when the whole object arrived; when LOCAL is a folder (or ends in /), to the\n"
     "file of REMOTE's name in it; LOCAL '-' writes it to standard output (a failure\n"
     "after bytes were written is still exit status 1)",
     "--transfers N\tranges of a large object fetched at once (1..64, default 4)\n", true},
    {"s3", "get",
     "s3 get -r ACCOUNT REMOTEDIR LOCALDIR [--dry-run] [--transfers N] [NETWORK OPTIONS]",
     "download every object below REMOTEDIR to the same path below LOCALDIR, folders\n"
     "made; a file that already has the object's size and hash is skipped",
     "--dry-run\tprint the lines, change nothing\n"
     "--transfers N\tranges of a large object fetched at once (1..64, default 4)\n",
     true},
    {"s3", "put", "s3 put ACCOUNT LOCAL REMOTE [--transfers N] [NETWORK OPTIONS]",
     "upload the file LOCAL to REMOTE; when REMOTE ends in / or is a folder, to the\n"
     "object of LOCAL's name in it; an interrupted upload resumes in the next put of\n"
     "the same file to the same REMOTE, sending only the parts not yet sent",
     "--transfers N\tparts of one upload in flight at once (1..64, default 4)\n", true},
    {"s3", "put",
     "s3 put -r ACCOUNT LOCALDIR REMOTEDIR [--dry-run] [--transfers N] [NETWORK OPTIONS]",
     "upload every regular file below LOCALDIR to the same path below REMOTEDIR, and a\n"
     "marker for every empty folder; a file whose size and hash the object already has\n"
     "is skipped, as are symbolic links and special files (said on standard error)",
     "--dry-run\tprint the lines, change nothing\n"
     "--transfers N\tfiles at once, and parts of each upload (1..64, default 4)\n",
     true},
    {"mount", "",
     "mount ACCOUNT MOUNTPOINT [--cache-dir DIR] [--cache-size SIZE]\n"
     "    [--dir-cache-time SECONDS] [--write-back SECONDS] [--exit-wait SECONDS]\n"
     "    [--transfers N] [--daemon] [--read-only] [NETWORK OPTIONS]",
     "show the account's bucket as a drive at the empty folder MOUNTPOINT (FUSE), until\n"
     "it is unmounted (fusermount3 -u MOUNTPOINT), SIGINT or SIGTERM. A file written there\n"
     "is kept in the cache folder's queue from its close (or fsync) on and uploaded in the\n"
     "background; fsync returns once it is in the bucket. What is not uploaded when the\n"
     "drive ends (or is killed) is uploaded by the next mount of the account with the same\n"
     "cache folder. getfattr -n user.korvo.state FILE says synced, pending, uploading or\n"
     "failed: CAUSE",
     "--cache-dir DIR\tthe cache and the queue (default $XDG_CACHE_HOME/korvo/ACCOUNT)\n"
     "--cache-size SIZE\tat most this much cached (default 4G; suffixes K, M, G)\n"
     "--dir-cache-time SECONDS\thow long a folder's listing is trusted (default 10)\n"
     "--write-back SECONDS\thow long after its last close a file waits to upload (default 5)\n"
     "--exit-wait SECONDS\tat the end, how long running uploads may take (default 30)\n"
     "--transfers N\tuploads at once, and parts of each in flight (1..64, default 4)\n"
     "--daemon\treturn once the drive answers, leaving it running\n"
     "--read-only\tmount read-only: every change is refused (EROFS)\n",
     true},
};

// What a command's forms share, said once after them.
const char* Notes(const std::string& command) {
  // Keyed by command alone; an empty or unknown command gets "", and then no notes section is
  // printed.
  if (command == "http") {
    return "\"HTTP <status> <result>\" is the last line on standard error; exit status 0 for\n"
           "SUCCEEDED, CREATED and NO_CONTENT, 1 otherwise, 2 for a usage error.\n";
  }
  if (command == "account") {
    return "Accounts are kept in the program's settings; a secret is never taken from the\n"
           "command line and is stored only protected.\n";
  }
  if (command == "s3") {
    return "ACCOUNT is an account made with 'korvo account add s3'; PATH, REMOTE, OLD and NEW\n"
           "are relative to its root. \"S3 <result>\" is the last line on standard error;\n"
           "a run that fails says why on the line before it (\"korvo: <cause>\"); exit\n"
           "status 0 for Succeeded, 1 otherwise, 2 for a usage error.\n"
           "A folder run (-r) prints one line per file on standard output (\"put PATH\",\n"
           "\"get PATH\", \"skip PATH\", \"rm PATH\"; PATH is the remote path), a failed file's\n"
           "cause on standard error without stopping the others, then the summary\n"
           "\"N copied, M skipped, F failed, B bytes\" (for rm -r, N counts the objects\n"
           "removed); SIGINT ends it after the running request, and the same command run\n"
           "again finishes the rest.\n";
  }
  if (command == "mount") {
    return "\"korvo: ACCOUNT mounted at MOUNTPOINT\" on standard error says the drive is ready.\n"
           "Exit status 0 once unmounted, 1 when it cannot mount, 2 for a usage error.\n";
  }
  return "";
}

// Printed once, at the end of any usage that includes at least one network form.
constexpr char kNetworkOptions[] =
    "NETWORK OPTIONS:\n"
    "  --proxy-mode none|system|manual\n"
    "        no proxy, the environment's (http_proxy, https_proxy, no_proxy; the default)\n"
    "        or the one of --proxy\n"
    "  --proxy-type http|socks4|socks5   the kind of the manual proxy (default http)\n"
    "  --proxy HOST:PORT                 the manual proxy\n"
    "  --proxy-user U                    the proxy's user name\n"
    "  --proxy-password P                the proxy's password; '-' reads it from standard\n"
    "                                    input, one line (a password on the command line is\n"
    "                                    seen by every user of the machine)\n"
    "  --ca-file PEM                     trust the root certificates in the file PEM as well\n"
    "  --insecure                        do not check the server's certificate\n";

// Joins the names as an English list: ["a", "b", "c"] → "a, b or c"; one name comes back alone,
// and none gives "".
std::string HashTypes() {
  const std::vector<std::string> names = SomeHash::HashTypeNames();
  std::string types;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) types += i + 1 == names.size() ? " or " : ", ";
    types += names[i];
  }
  return types;
}

// |text| with every line after the first indented by |indent|.
std::string Indented(const std::string& text, const std::string& indent) {
  // Adds the indent after every newline, so "x\ny" with two spaces becomes "x\n  y", and a text
  // ending in a newline also gets a trailing indent.
  std::string result;
  for (char c : text) {
    result += c;
    if (c == '\n') result += indent;
  }
  return result;
}

// Each option line becomes a name padded to 31 columns, then its description. A line without a tab
// prints just the name, and a last line without a newline is still printed.
void PrintOptions(std::FILE* out, const char* options) {
  std::string rest = options;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string line = rest.substr(0, end);
    rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    const size_t tab = line.find('\t');
    const std::string name = line.substr(0, tab);
    const std::string text = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    // A name longer than 30 goes on its own line, with the description under an empty column;
    // "--service generic|amazon|skiff" is exactly 30 and stays on one line.
    if (name.size() <= 30) {
      std::fprintf(out, "    %-31s %s\n", name.c_str(), text.c_str());
    } else {
      std::fprintf(out, "    %s\n    %-31s %s\n", name.c_str(), "", text.c_str());
    }
  }
}

}  // namespace

// Any argument equal to --help counts, wherever it stands.
bool AsksForHelp(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--help") != args.end();
}

bool KnownCommand(const std::string& command) {
  return std::any_of(std::begin(kForms), std::end(kForms),
                     [&](const Form& form) { return command == form.command; });
}

// An empty verb is never known, so PrintUsage then shows every form of the command.
bool KnownVerb(const std::string& command, const std::string& verb) {
  return !verb.empty() &&
         std::any_of(std::begin(kForms), std::end(kForms), [&](const Form& form) {
           return command == form.command && verb == form.verb;
         });
}

void PrintUsage(std::FILE* out, const std::string& command, const std::string& verb) {
  // An unknown verb falls back to all of the command's forms rather than none.
  const bool one_verb = KnownVerb(command, verb);
  std::vector<const Form*> forms;
  for (const Form& form : kForms) {
    // An empty command selects the whole table.
    if (!command.empty() && command != form.command) continue;
    if (one_verb && verb != form.verb) continue;
    forms.push_back(&form);
  }
  // The first synopsis follows "usage: korvo "; later ones get seven spaces so they line up under
  // it, and their continuation lines are indented the same way.
  const char* lead = "usage: korvo ";
  for (const Form* form : forms) {
    std::fprintf(out, "%s%s\n", lead, Indented(form->synopsis, "       ").c_str());
    lead = "       korvo ";
  }
  // The general help and version forms are listed only in the full usage.
  if (command.empty()) {
    std::fprintf(out,
                 "       korvo help [COMMAND [VERB]]   (or COMMAND [VERB] --help)\n"
                 "       korvo --version\n");
  }
  std::fprintf(out, "\n");
  bool network = false;
  std::string notes_of;
  for (const Form* form : forms) {
    std::string name = form->command;
    if (*form->verb != '\0') name += std::string(" ") + form->verb;
    std::fprintf(out, "%s: %s\n", name.c_str(), Indented(form->summary, "    ").c_str());
    PrintOptions(out, form->options);
    // The hash form also lists the TYPE names SomeHash provides.
    if (std::string(form->command) == "hash") {
      std::fprintf(out, "TYPE: %s; FILE '-' is standard input\n", HashTypes().c_str());
    }
    network = network || form->network;
    // Notes belong only to a named command; in a full listing notes_of stays empty, Notes returns
    // "" and nothing is printed.
    if (!command.empty()) notes_of = form->command;
  }
  if (const char* notes = Notes(notes_of); *notes != '\0') std::fprintf(out, "\n%s", notes);
  if (network) std::fprintf(out, "\n%s", kNetworkOptions);
}

// Flushes standard output before returning 0.
int Help(const std::string& command, const std::string& verb) {
  PrintUsage(stdout, command, verb);
  std::fflush(stdout);
  return 0;
}

// Returns 2, the exit status the notes give for a usage error.
int UsageError(const std::string& command, const std::string& verb, const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "korvo: %s\n", why.c_str());
  PrintUsage(stderr, command, verb);
  return 2;
}

}  // namespace korvo
