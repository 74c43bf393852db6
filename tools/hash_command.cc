/*
 * Implements the hash command. Each named file, or standard input for "-", is read in 128 KiB
 * pieces through one calculator of the chosen type, and its hex digest is printed as "HEX  NAME".
 * RunHash parses --type and builds the calculator once. It then reuses that calculator and a
 * single buffer for every file, and relies on Begin to reset the calculator before each one. A
 * file that cannot be opened or read is reported on standard error and logged. It sets the status
 * to 1, and the remaining files are still hashed.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/hash/hash_calculator.h"
#include "core/hash/hashes.h"
#include "core/infra/logger.h"
#include "tools/commands.h"
#include "tools/usage.h"

namespace korvo {
namespace {

constexpr size_t kPieceSize = 128 * 1024;

int Usage() { return UsageError("hash", "", ""); }

// Feeds one file through |calculator|; on failure stores the reason.
bool HashFile(const std::string& name, HashCalculator* calculator, std::vector<uint8_t>* buffer,
              SomeHash* result, std::string* error) {
  const bool is_stdin = name == "-";
  std::FILE* file = is_stdin ? stdin : std::fopen(name.c_str(), "rb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  calculator->Begin();
  bool ok = true;
  for (;;) {
    const size_t got = std::fread(buffer->data(), 1, buffer->size(), file);
    if (got > 0) calculator->Feed(buffer->data(), got);
    // A short read means either end of file or an error. fread alone cannot tell them apart, so
    // ferror decides. A clean end still keeps the digest of everything fed so far.
    if (got < buffer->size()) {
      if (std::ferror(file)) {
        *error = std::strerror(errno);
        ok = false;
      }
      break;
    }
  }
  *result = calculator->Finish();
  // Standard input is never closed, so a later "-" can be read again. clearerr drops its
  // end-of-file flag so that second read does not stop at once.
  if (is_stdin) {
    std::clearerr(stdin);
  } else {
    std::fclose(file);
  }
  return ok;
}

}  // namespace

int RunHash(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help("hash", "");
  // The type flag must come first, with at least one file: "--type T f" has size 3.
  if (args.size() < 3 || args[0] != "--type") return Usage();
  SomeHash::HashType type = SomeHash::None;
  if (!SomeHash::ParseHashTypeName(args[1], &type)) {
    std::fprintf(stderr, "korvo: unknown hash type '%s'\n", args[1].c_str());
    return Usage();
  }
  std::unique_ptr<HashCalculator> calculator = SomeHash::CreateCalculator(type);
  std::vector<uint8_t> buffer(kPieceSize);
  int status = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& name = args[i];
    SomeHash result;
    std::string error;
    if (!HashFile(name, calculator.get(), &buffer, &result, &error)) {
      std::fprintf(stderr, "korvo: %s: %s\n", name.c_str(), error.c_str());
      KLOG(Fail) << "hash cannot read " << name << ": " << error;
      status = 1;
      continue;
    }
    const std::string hex = result.ToHexString();
    std::printf("%s  %s\n", hex.c_str(), name.c_str());
  }
  std::fflush(stdout);
  return status;
}

}  // namespace korvo
