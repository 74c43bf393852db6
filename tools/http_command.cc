// korvo http: one exchange through the library's request engine, with the
// library's own network settings, to check that they reach an endpoint.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/infra/logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/network_settings.h"
#include "core/net/url_processor_impl.h"
#include "tools/commands.h"
#include "tools/usage.h"
#include "tools/network_options.h"

namespace korvo {
namespace {

constexpr unsigned int kBufferSize = 256 * 1024;

// The verb whose usage a usage error shows; empty: the whole command's.
std::string g_verb;

int Usage(const std::string& why) { return UsageError("http", g_verb, why); }

struct Options {
  std::string verb;
  std::string url;
  std::string file;  // the body to put
  std::string output;
  URLProcessor::Range range;
  int timeout = 0;  // 0: the engine's default
  NetworkOptions network;
};

// Fills |options|; on a usage error returns its text.
std::string Parse(const std::vector<std::string>& args, Options* options) {
  if (args.empty()) return "http needs a verb";
  options->verb = args[0];
  if (options->verb != "get" && options->verb != "put") {
    return "unknown http verb '" + options->verb + "'";
  }
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string error;
    if (options->network.Take(args, &i, &error)) {
      if (!error.empty()) return error;
      continue;
    }
    const std::string& arg = args[i];
    const bool takes_value = arg == "--range" || arg == "-o" || arg == "--timeout";
    if (!takes_value) {
      if (arg.size() > 1 && arg[0] == '-') return "unknown option '" + arg + "'";
      positional.push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) return arg + " needs a value";
    const std::string& value = args[++i];
    if (arg == "--range") {
      if (options->verb != "get") return "--range is for get";
      const size_t dash = value.find('-');
      uint64_t begin = 0;
      uint64_t end = 0;
      if (dash == std::string::npos ||
          !ParseUnsigned(value.substr(0, dash), URLProcessor::Range::kInvalidBound - 1, &begin) ||
          !ParseUnsigned(value.substr(dash + 1), URLProcessor::Range::kInvalidBound - 1, &end) ||
          end < begin) {
        return "bad range '" + value + "' (BEGIN-END, inclusive, END >= BEGIN)";
      }
      options->range = URLProcessor::Range(begin, end);
    } else if (arg == "-o") {
      if (options->verb != "get") return "-o is for get";
      options->output = value;
    } else if (arg == "--timeout") {
      uint64_t seconds = 0;
      if (!ParseUnsigned(value, 86400, &seconds) || seconds == 0) {
        return "bad timeout '" + value + "' (1..86400 seconds)";
      }
      options->timeout = static_cast<int>(seconds);
    }
  }
  const size_t wanted = options->verb == "get" ? 1 : 2;
  if (positional.size() != wanted) {
    return options->verb == "get" ? "http get takes one URL" : "http put takes a URL and a FILE";
  }
  options->url = positional[0];
  if (options->verb == "put") options->file = positional[1];
  if (options->url.compare(0, 7, "http://") != 0 && options->url.compare(0, 8, "https://") != 0) {
    return "the URL must start with http:// or https://";
  }
  return options->network.Check();
}

bool IsSuccess(URLProcessor::Result result) {
  return result == URLProcessor::SUCCEEDED || result == URLProcessor::CREATED ||
         result == URLProcessor::NO_CONTENT;
}

int Report(URLProcessor* processor, URLProcessor::Result result) {
  std::fprintf(stderr, "HTTP %d %s\n", processor->LastResponseCode(),
               url_processor::ResultName(result));
  return IsSuccess(result) ? 0 : 1;
}

// Where the body goes. A regular file (or a new one) is written as a fresh
// temporary file beside it with the target's permissions: one without a
// name where the file system can make one, so that a killed run leaves
// nothing behind, else one named "FILE.korvo-part.XXXXXX". It replaces the
// target only when the exchange succeeded and the target is still the file
// it was when the run began: a failed download never clobbers what was
// there, nor does one replace what the user saved meanwhile. Anything else
// (a symbolic link, a device, a pipe) is written in place.
struct Output {
  std::FILE* file = nullptr;
  std::string temporary;  // The temporary file's name, once it has one.
  bool unnamed = false;
  bool existed = false;
  struct stat before = {};
};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the target is still what |output| found at the start.
bool TargetUnchanged(const std::string& path, const Output& output) {
  struct stat now = {};
  const bool exists = lstat(path.c_str(), &now) == 0;
  if (exists != output.existed) return false;
  if (!exists) return true;
  const struct stat& before = output.before;
  return now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// Gives the unnamed temporary file of |output| a name beside |path|; false
// with errno set when it cannot.
bool NameTemporary(const std::string& path, Output* output) {
  const std::string self = "/proc/self/fd/" + std::to_string(fileno(output->file));
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = path + ".korvo-part.XXXXXX";
    // A fresh name, taken by an empty file and given back at once: linking
    // never replaces, and a name that another run took meanwhile fails.
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    close(fd);
    unlink(name.c_str());
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      output->temporary = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool OpenOutput(const std::string& path, Output* output) {
  struct stat info = {};
  output->existed = lstat(path.c_str(), &info) == 0;
  if (output->existed && !S_ISREG(info.st_mode)) {
    output->file = std::fopen(path.c_str(), "wb");
    return output->file != nullptr;
  }
  output->before = info;
  mode_t mode = 0;
  if (output->existed) {
    mode = info.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  int fd = open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  output->unnamed = fd >= 0;
  std::string name;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    name = path + ".korvo-part.XXXXXX";
    fd = mkstemp(name.data());
  }
  if (fd < 0) return false;
  output->file = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
  if (output->file == nullptr) {
    const int saved = errno;
    close(fd);
    if (!name.empty()) unlink(name.c_str());
    errno = saved;
    return false;
  }
  output->temporary = name;
  return true;
}

int RunGet(URLProcessor* processor, const Options& options) {
  std::FILE* out = stdout;
  Output output;
  if (!options.output.empty() && options.output != "-") {
    if (!OpenOutput(options.output, &output)) {
      std::fprintf(stderr, "korvo: %s: %s\n", options.output.c_str(), std::strerror(errno));
      return 1;
    }
    out = output.file;
  }
  processor->Get(DispatcherUrl::FromString(options.url), false, !options.network.insecure,
                 options.range,
                 true, {});
  std::vector<unsigned char> buffer(kBufferSize);
  std::string write_error;
  for (;;) {
    unsigned int read = 0;
    const InputStream::Result status = processor->Read(buffer.data(), kBufferSize, &read);
    if (read > 0 && write_error.empty() && std::fwrite(buffer.data(), 1, read, out) != read) {
      write_error = std::strerror(errno);
      processor->Stop();
    }
    if (status != InputStream::kData) break;
  }
  const URLProcessor::Result result = processor->Finish();
  if (std::fflush(out) != 0 && write_error.empty()) write_error = std::strerror(errno);
  const bool out_is_stdout = out == stdout;
  // The unnamed file is named while it is still open, and only when it is
  // to replace the target.
  if (output.unnamed && IsSuccess(result) && write_error.empty() &&
      !NameTemporary(options.output, &output)) {
    write_error = std::strerror(errno);
  }
  if (!out_is_stdout && std::fclose(out) != 0 && write_error.empty()) {
    write_error = std::strerror(errno);
  }
  int status = Report(processor, result);
  if (!write_error.empty()) {
    std::fprintf(stderr, "korvo: cannot write %s: %s\n",
                 out_is_stdout ? "standard output" : options.output.c_str(),
                 write_error.c_str());
    KLOG(Fail) << "http get cannot write the body: " << write_error;
    status = 1;
  }
  if (!output.temporary.empty()) {
    if (status == 0 && !TargetUnchanged(options.output, output)) {
      std::fprintf(stderr, "korvo: %s: changed during the download; left as it is\n",
                   options.output.c_str());
      KLOG(Fail) << "http get: the output file changed during the download; not replaced";
      status = 1;
    }
    if (status == 0 && std::rename(output.temporary.c_str(), options.output.c_str()) != 0) {
      std::fprintf(stderr, "korvo: %s: %s\n", options.output.c_str(), std::strerror(errno));
      status = 1;
    }
    if (status != 0) std::remove(output.temporary.c_str());
  }
  return status;
}

int RunPut(URLProcessor* processor, const Options& options) {
  std::FILE* in = std::fopen(options.file.c_str(), "rb");
  struct stat info = {};
  if (in == nullptr || fstat(fileno(in), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "korvo: %s: %s\n", options.file.c_str(),
                 in == nullptr ? std::strerror(errno) : "not a regular file");
    if (in != nullptr) std::fclose(in);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  std::string reply;
  processor->Put(DispatcherUrl::FromString(options.url), size, false, {}, &reply);
  std::vector<char> buffer(kBufferSize);
  uint64_t sent = 0;
  std::string read_error;
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, size - sent));
    const size_t got = std::fread(buffer.data(), 1, want, in);
    if (got == 0) {
      // The file shrank or cannot be read: the exchange must not complete
      // with a short body.
      read_error = std::ferror(in) ? std::strerror(errno) : "the file shrank while being sent";
      processor->Stop();
      break;
    }
    if (processor->Write(std::string_view(buffer.data(), got)) != OutputStream::kAccepted) break;
    sent += got;
  }
  std::fclose(in);
  const URLProcessor::Result result = processor->Finish();
  if (!reply.empty()) {
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fflush(stdout);
  }
  int status = Report(processor, result);
  if (!read_error.empty()) {
    std::fprintf(stderr, "korvo: %s: %s\n", options.file.c_str(), read_error.c_str());
    KLOG(Fail) << "http put cannot read the body: " << read_error;
    status = 1;
  }
  return status;
}

}  // namespace

int RunHttp(const std::vector<std::string>& args) {
  if (!args.empty() && KnownVerb("http", args[0])) g_verb = args[0];
  if (AsksForHelp(args)) return Help("http", g_verb);
  Options options;
  const std::string error = Parse(args, &options);
  if (!error.empty()) return Usage(error);

  if (const int failed = options.network.StartEngine(); failed != 0) return failed;

  int status = 1;
  {
    URLProcessorFactoryImpl factory("korvo", "");
    std::shared_ptr<URLProcessor> processor = factory.CreateUrlProcessor(false);
    processor->Open(nullptr);
    if (options.timeout > 0) processor->SetTimeout(options.timeout);
    StopOnSignal stop_on_signal([&processor] { processor->Stop(); });
    status = options.verb == "get" ? RunGet(processor.get(), options)
                                   : RunPut(processor.get(), options);
    processor->Close();
  }
  URLProcessor::GlobalClose();
  return status;
}

}  // namespace korvo
