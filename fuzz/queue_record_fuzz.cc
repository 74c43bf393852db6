// Feeds arbitrary bytes as a record of the drive's queue journal. Nothing
// may crash; a record read back is written again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "drive/queue_journal.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::QuietLogger();
  const std::string text(reinterpret_cast<const char*>(data), size);
  drive::QueueRecord record;
  if (!drive::ParseQueueRecord(text, &record)) return 0;
  drive::QueueRecord again;
  if (!drive::ParseQueueRecord(drive::FormatQueueRecord(record), &again)) std::abort();
  if (again.kind != record.kind || again.id != record.id) std::abort();
  if (record.kind == drive::QueueRecord::Kind::kRename) {
    if (again.from != record.from || again.to != record.to) std::abort();
  } else if (again.path != record.path || again.base != record.base ||
             again.generation != record.generation || again.mtime != record.mtime ||
             again.deleted != record.deleted || again.replace != record.replace) {
    std::abort();
  }
  return 0;
}
