// The local side against what bounds it, measured back to back in one run:
//
//  1. LocalFileSystemUtils::CalculateFileHashAndSize over a file held in the
//     page cache, for every hash type, against the calculator fed the same
//     bytes from memory in the same 128 KiB blocks. Goal: 0.95 or better.
//  2. LocalDiskFileSystem writing a new file (its finish syncs it) and
//     reading it back from the page cache, through 256 KiB calls, against
//     dd bs=256K doing the same (conv=fsync for the write). Goal: 0.9 or
//     better.
//
// Ratios are the reference's time over ours (above 1: we are faster), the
// median over the repetitions.
//
//   local_bench [--dir DIR] [--gib N] [--reps N]     (defaults: 1 GiB, 3 repetitions)
//
// The files go to a fresh folder under DIR (default: the folder of this
// program, so a real disk rather than a tmpfs) and are removed at the end.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/hash/hash_calculator.h"
#include "core/hash/hashes.h"
#include "core/local/local_disk_file_system.h"
#include "core/local/local_file_system_utils.h"
#include "core/platform/local_disk.h"

namespace {

constexpr size_t kHashBlock = LocalFileSystemUtils::kHashBlockSize;
constexpr size_t kIoBlock = 256 * 1024;

using bench::Median;
using bench::Quoted;
using bench::SecondsOf;

[[noreturn]] void Die(const std::string& what) { bench::Die("local_bench", what); }

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) Die("failed: " + command);
}

void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<LocalDisk::File> file;
  if (LocalDisk::Default()->CreateNew(path, 0644, &file) != 0 ||
      file->Write(bytes.data(), bytes.size()) != 0 || file->Close() != 0) {
    Die("cannot write " + path);
  }
}

SomeHash HashMemory(const std::vector<uint8_t>& bytes, SomeHash::HashType type) {
  std::unique_ptr<HashCalculator> calculator = SomeHash::CreateCalculator(type);
  calculator->Begin();
  for (size_t at = 0; at < bytes.size(); at += kHashBlock) {
    calculator->Feed(bytes.data() + at, std::min(kHashBlock, bytes.size() - at));
  }
  return calculator->Finish();
}

SomeHash HashFile(const std::string& path, SomeHash::HashType type, uint64_t expected_size) {
  SomeHash hash;
  uint64_t size = 0;
  bool stop = false;
  if (LocalFileSystemUtils::CalculateFileHashAndSize(path, type, &hash, &size, &stop) !=
          FileSystem::Succeeded ||
      size != expected_size) {
    Die("cannot hash " + path);
  }
  return hash;
}

void WriteThrough(LocalDiskFileSystem* fs, const std::string& name,
                  const std::vector<uint8_t>& bytes) {
  FileSystem::FileProperties props(SomeHash(), 0, bytes.size(), 1600000000, false);
  uint64_t start = 0;
  if (fs->CreateFileImpl({}, name, &props, bytes.size(), 0, &start, nullptr) !=
      FileSystem::Succeeded) {
    Die("cannot create " + name);
  }
  for (size_t at = 0; at < bytes.size(); at += kIoBlock) {
    if (fs->WriteFileImpl(bytes.data() + at, std::min(kIoBlock, bytes.size() - at)) !=
        FileSystem::Succeeded) {
      Die("cannot write " + name);
    }
  }
  if (fs->FinishFileImpl(&props) != FileSystem::Succeeded) Die("cannot finish " + name);
}

void ReadThrough(LocalDiskFileSystem* fs, const std::string& name, std::vector<uint8_t>* buffer) {
  auto props = fs->ReadFilePropsImpl(name);
  if (!props) Die("cannot stat " + name);
  FileSystem::FileProperties properties = props.GetValue();
  if (fs->OpenFileForReadImpl(name, 0, properties.size, properties.size, &properties) !=
      FileSystem::Succeeded) {
    Die("cannot open " + name);
  }
  uint64_t total = 0;
  for (;;) {
    size_t count = 0;
    if (fs->ReadFileImpl(buffer->data(), buffer->size(), &count) != FileSystem::Succeeded) {
      Die("cannot read " + name);
    }
    if (count == 0) break;
    total += count;
  }
  if (fs->FinishFileImpl(&properties) != FileSystem::Succeeded || total != properties.size) {
    Die("cannot finish reading " + name);
  }
}

std::string ProgramFolder() {
  NativePath self;
  if (LocalDisk::Default()->ExecutablePath(&self) != 0) return ".";
  return self.substr(0, self.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = ProgramFolder();
  double gib = 1;
  int reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) parent = argv[i + 1];
    if (std::strcmp(argv[i], "--gib") == 0) gib = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
  }
  std::string dir = parent + "/local_bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) Die("cannot make a folder under " + parent);

  const size_t size = static_cast<size_t>(gib * 1024 * 1024 * 1024) / kIoBlock * kIoBlock;
  const double mb = static_cast<double>(size) / 1e6;
  std::vector<uint8_t> bytes(size);
  std::mt19937_64 random(42);
  for (size_t at = 0; at + 8 <= size; at += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, 8);
  }

  // 1. Hashing.
  const std::string hash_input = dir + "/hash_input";
  WriteWhole(hash_input, bytes);
  HashFile(hash_input, SomeHash::Google, size);  // Every page in the cache.
  std::printf("%s: %.0f MB, %zu KiB blocks, median of %d\n\n", dir.c_str(), mb, kHashBlock / 1024,
              reps);
  std::printf("%-14s %12s %12s %8s   (goal >= 0.95)\n", "hash", "file MB/s", "memory MB/s",
              "ratio");
  const struct {
    const char* name;
    SomeHash::HashType type;
  } kTypes[] = {
      {"Vt", SomeHash::Vt},
      {"Yandex", SomeHash::Yandex},
      {"Dropbox", SomeHash::Dropbox},
      {"Google", SomeHash::Google},
      {"GenericString", SomeHash::GenericString},
      {"OneDrive", SomeHash::OneDrive},
      {"S3", SomeHash::S3},
  };
  for (const auto& row : kTypes) {
    std::vector<double> file, memory, ratio;
    for (int r = 0; r < reps; ++r) {
      SomeHash from_memory, from_file;
      const double memory_s = SecondsOf([&] { from_memory = HashMemory(bytes, row.type); });
      const double file_s = SecondsOf([&] { from_file = HashFile(hash_input, row.type, size); });
      if (!from_memory.IsBytewiseEqualTo(from_file)) Die(std::string("hashes differ: ") + row.name);
      memory.push_back(mb / memory_s);
      file.push_back(mb / file_s);
      ratio.push_back(memory_s / file_s);
    }
    std::printf("%-14s %12.0f %12.0f %8.3f\n", row.name, Median(file), Median(memory),
                Median(ratio));
    std::fflush(stdout);
  }
  LocalDisk::Default()->RemoveFile(hash_input);

  // 2. Writing and reading through LocalDiskFileSystem.
  LocalDiskFileSystem fs(dir);
  fs.Start();
  const std::string ours = dir + "/ours";
  const std::string theirs = dir + "/dd";
  const std::string count = std::to_string(size / kIoBlock);
  std::vector<uint8_t> buffer(kIoBlock);
  std::vector<double> write_ours, write_dd, write_ratio, read_ours, read_dd, read_ratio;
  for (int r = 0; r < reps; ++r) {
    LocalDisk::Default()->RemoveFile(ours);
    LocalDisk::Default()->RemoveFile(theirs);
    Shell("sync");
    // The disk's sync times vary a lot from one write to the next here: the
    // two take turns going first.
    double ours_w = 0;
    double dd_w = 0;
    const auto write_ours_once = [&] {
      ours_w = SecondsOf([&] { WriteThrough(&fs, "ours", bytes); });
    };
    const auto write_dd_once = [&] {
      dd_w = SecondsOf([&] {
        Shell("dd if=/dev/zero of=" + Quoted(theirs) + " bs=256K count=" + count +
              " conv=fsync status=none");
      });
    };
    if (r % 2 == 0) {
      write_ours_once();
      write_dd_once();
    } else {
      write_dd_once();
      write_ours_once();
    }
    const double ours_r = SecondsOf([&] { ReadThrough(&fs, "ours", &buffer); });
    const double dd_r =
        SecondsOf([&] { Shell("dd if=" + Quoted(ours) + " of=/dev/null bs=256K status=none"); });
    write_ours.push_back(mb / ours_w);
    write_dd.push_back(mb / dd_w);
    write_ratio.push_back(dd_w / ours_w);
    read_ours.push_back(mb / ours_r);
    read_dd.push_back(mb / dd_r);
    read_ratio.push_back(dd_r / ours_r);
  }
  std::printf("\n%-14s %12s %12s %8s   (goal >= 0.9)\n", "256 KiB calls", "ours MB/s", "dd MB/s",
              "ratio");
  std::printf("%-14s %12.0f %12.0f %8.3f\n", "write + fsync", Median(write_ours), Median(write_dd),
              Median(write_ratio));
  std::printf("%-14s %12.0f %12.0f %8.3f\n", "read (cached)", Median(read_ours), Median(read_dd),
              Median(read_ratio));
  Shell("rm -rf " + Quoted(dir));
  return 0;
}
