/*
 * Parses the network command-line options into NetworkSettings plus a CA file and an insecure
 * flag, checks them once all arguments are read, and starts the request engine with them. A
 * command calls Take for each argument, then Check, then StartEngine. StartEngine closes the
 * engine again itself when it fails. StopOnSignal sends SIGINT and SIGTERM through a process-wide
 * pipe: OnSignal only writes a byte, and a watcher thread reads it and runs the stop callback,
 * until the destructor restores the old handlers and sends a quit byte.
 */
#include "tools/network_options.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "core/net/url_processor.h"
#include "core/net/url_processor_impl.h"

namespace korvo {

// The whole string must be digits. from_chars fails on an empty string, a sign or a space, and the
// end check refuses trailing text, so "" and "8080x" are refused, and with max 65535 so is
// "70000".
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  uint64_t result = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, result);
  if (error != std::errc() || ptr != end || result > max) return false;
  *value = result;
  return true;
}

bool ReadSecretLine(const char* prompt, std::string* secret) {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "%s: ", prompt);
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      // Only ECHO is cleared, so input stays line-buffered: getline still returns on Enter while
      // the typed characters are not shown.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  const bool got = static_cast<bool>(std::getline(std::cin, *secret));
  if (terminal) {
    // Echo is restored whether or not a line was read; the newline on standard error stands in for
    // the Enter the user typed unseen.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  // Drops the carriage return of CRLF input, so "secret\r\n" yields "secret".
  if (!secret->empty() && secret->back() == '\r') secret->pop_back();
  return got && !secret->empty();
}

NetworkOptions::NetworkOptions() { settings.mode = NetworkSettings::kSystemProxy; }

// An unknown argument returns false with the error empty, so the caller tries its own options. A
// known option missing its value still returns true, with the error set and *i unchanged.
bool NetworkOptions::Take(const std::vector<std::string>& args, size_t* i, std::string* error) {
  error->clear();
  const std::string& arg = args[*i];
  if (arg == "--insecure") {
    insecure = true;
    return true;
  }
  if (arg != "--proxy-mode" && arg != "--proxy-type" && arg != "--proxy" &&
      arg != "--proxy-user" && arg != "--proxy-password" && arg != "--ca-file") {
    return false;
  }
  if (*i + 1 >= args.size()) {
    *error = arg + " needs a value";
    return true;
  }
  const std::string& value = args[++*i];
  if (arg == "--proxy-mode") {
    if (value == "none") {
      settings.mode = NetworkSettings::kNoProxy;
    } else if (value == "system") {
      settings.mode = NetworkSettings::kSystemProxy;
    } else if (value == "manual") {
      settings.mode = NetworkSettings::kManualProxy;
    } else {
      *error = "bad proxy mode '" + value + "' (none, system or manual)";
    }
  } else if (arg == "--proxy-type") {
    if (value == "http") {
      settings.type = NetworkSettings::kHttp;
    } else if (value == "socks4") {
      settings.type = NetworkSettings::kSocks4;
    } else if (value == "socks5") {
      settings.type = NetworkSettings::kSocks5;
    } else {
      *error = "bad proxy type '" + value + "' (http, socks4 or socks5)";
    }
  } else if (arg == "--proxy") {
    // rfind takes the last colon, so "proxy.local:3128" gives host "proxy.local" and port 3128.
    // ":3128", "h:0" and "h:65536" are refused and leave settings untouched.
    const size_t colon = value.rfind(':');
    uint64_t port = 0;
    if (colon == std::string::npos || colon == 0 ||
        !ParseUnsigned(value.substr(colon + 1), 65535, &port) || port == 0) {
      *error = "bad proxy '" + value + "' (HOST:PORT)";
    } else {
      settings.host = value.substr(0, colon);
      settings.port = static_cast<int>(port);
      proxy_given = true;
    }
  } else if (arg == "--proxy-user") {
    settings.user = value;
    // auth only marks that a credential was given; whether both are there is left to Validate,
    // called from Check.
    settings.auth = true;
  } else if (arg == "--proxy-password") {
    // "-" reads the password from standard input, so it need not appear among the arguments.
    if (value == "-") {
      if (!ReadSecretLine("Proxy password", &settings.password)) {
        *error = "--proxy-password -: no password on standard input";
      }
    } else {
      settings.password = value;
    }
    settings.auth = true;
  } else if (arg == "--ca-file") {
    ca_file = value;
  }
  return true;
}

std::string NetworkOptions::Check() const {
  // This runs only after all arguments, because --proxy and --proxy-mode may come in either order.
  // A --proxy with any mode other than manual is a usage error.
  if (settings.mode == NetworkSettings::kManualProxy) {
    switch (settings.Validate()) {
      case NetworkSettings::kValid:
        break;
      case NetworkSettings::kHostEmpty:
        return "--proxy-mode manual needs --proxy HOST:PORT";
      case NetworkSettings::kPortInvalid:
        return "bad proxy port";
      case NetworkSettings::kCredentialsMissing:
        return "proxy credentials need both --proxy-user and --proxy-password";
    }
  } else if (proxy_given) {
    return "--proxy is for --proxy-mode manual";
  }
  return std::string();
}

int NetworkOptions::StartEngine() const {
  if (!URLProcessor::GlobalOpen()) {
    std::fprintf(stderr, "korvo: the request engine cannot start\n");
    return 1;
  }
  URLProcessorImpl::SetSettings(settings);
  if (insecure) URLProcessorImpl::SetSslVerifyActive(false);
  if (ca_file.empty()) return 0;
  std::FILE* file = std::fopen(ca_file.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "korvo: %s: %s\n", ca_file.c_str(), std::strerror(errno));
    // Each failure after GlobalOpen closes the engine again, so a nonzero return leaves nothing
    // open: 1 when the engine cannot start, 2 for the CA file.
    URLProcessor::GlobalClose();
    return 2;
  }
  std::string pem;
  char piece[4096];
  size_t got = 0;
  while ((got = std::fread(piece, 1, sizeof(piece), file)) > 0) pem.append(piece, got);
  std::fclose(file);
  // A count of zero means the text held no certificate the engine took.
  if (URLProcessorImpl::AddTrustedRootCertificates(pem) == 0) {
    std::fprintf(stderr, "korvo: %s: no PEM certificate in it\n", ca_file.c_str());
    URLProcessor::GlobalClose();
    return 2;
  }
  return 0;
}

// The handler only writes a byte to a pipe; the watcher thread makes the
// stop call, which is not safe inside a signal handler.
namespace {

// The handler cannot capture state, so the pipe is global. -1 marks it as not yet created; later
// instances reuse it.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  // errno is saved and restored because write may change it under the code the signal interrupted.
  const int saved = errno;
  const char byte = 's';
  // The write end is non-blocking, so with a full pipe the byte is dropped rather than blocking
  // the handler.
  [[maybe_unused]] ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopOnSignal::StopOnSignal(std::function<void()> stop) {
  // The write end never blocks a handler; both ends stay open for the rest
  // of the run, so that a handler still running on another thread after the
  // restore below never writes to a reused descriptor.
  if (g_signal_pipe[0] < 0) {
    // If the pipe cannot be made, neither the watcher nor the handlers are installed, and the
    // destructor finds a non-joinable thread and does nothing.
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  }
  watcher_ = std::thread([stop = std::move(stop)] {
    for (;;) {
      char byte = 0;
      const ssize_t got = read(g_signal_pipe[0], &byte, 1);
      // EINTR retries the read. End of file, another error or the 'q' byte ends the thread; any
      // other byte, one per signal, calls stop again.
      if (got < 0 && errno == EINTR) continue;
      if (got != 1 || byte == 'q') break;
      stop();
    }
  });
  struct sigaction action = {};
  action.sa_handler = &OnSignal;
  // With SA_RESTART, calls interrupted by these signals resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int_);
  sigaction(SIGTERM, &action, &old_term_);
}

StopOnSignal::~StopOnSignal() {
  if (!watcher_.joinable()) return;
  // The old handlers return before 'q' is written. Bytes queued earlier are read first, in pipe
  // order, so their stop calls still run.
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  const char byte = 'q';
  [[maybe_unused]] ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
  watcher_.join();
}

}  // namespace korvo
