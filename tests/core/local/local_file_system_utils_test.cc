/*
 * Checks LocalFileSystemUtils against reference results: CalculateFileHashAndSize must match a
 * hash built by feeding the same bytes to a calculator, report progress per block, honour a stop
 * flag, and map each failure to one result and one logged line. Failures are injected through
 * FaultyLocalDisk, and log output is captured with LogWatch, keeping only lines from the
 * utilities' source file. Locks held by other processes, unwritable files and a file above 4 GiB
 * exercise the real file system. Table-driven tests pin time conversion, conflict error codes,
 * name validity and path conversion.
 */
#include "core/local/local_file_system_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/hash/hash_calculator.h"
#include "core/local/file_system_utils.h"
#include "core/platform/platform.h"
#include "tests/core/local/faulty_local_disk.h"
#include "tests/core/local/lock_holder.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

// Passed to posix_spawn below so the spawned program inherits this process's environment.
extern char** environ;

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testing_env::FaultyLocalDisk;
using testing_env::LockHolder;
using testing_env::LogWatch;
using Utils = LocalFileSystemUtils;

// What the code under test logged since |watch| began.
std::vector<std::string> Messages(const testing_env::LogWatch& watch) {
  // Lines logged by other source files are dropped, so each test counts only what the utilities
  // themselves wrote.
  return testing_env::Messages(watch, "local_file_system_utils.cc");
}

constexpr size_t kBlock = Utils::kHashBlockSize;

// Every hash type the tests sweep; the type cases in FailuresAndTheirLines cover None and an
// out-of-range value instead.
const SomeHash::HashType kEveryType[] = {
    SomeHash::Vt,     SomeHash::Yandex,        SomeHash::Dropbox,
    SomeHash::Google, SomeHash::GenericString, SomeHash::OneDrive,
    SomeHash::S3,
};

// Seeded with the size, so the same size always yields the same bytes and a failing case can be
// reproduced; each char keeps the low 8 bits of a 64-bit draw.
std::string RandomBytes(size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Reference result: the whole buffer fed in one call, against which the block-wise hashing under
// test is compared.
SomeHash CalculatorHash(SomeHash::HashType type, const std::string& bytes) {
  auto calculator = SomeHash::CreateCalculator(type);
  calculator->Begin();
  calculator->Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return calculator->Finish();
}

// Builds the error part of expected log lines from the same platform text the code under test
// uses.
std::string ErrorText(int code) { return Platform::Default()->ErrorText(code); }

// A hash that is not empty, so that a test sees it cleared.
SomeHash Stale() { return CalculatorHash(SomeHash::Google, "stale"); }

// One progress callback call, recorded so whole sequences can be compared; PrintTo below makes
// gtest show it readably on failure.
struct Progress {
  int permille;
  uint64_t delta;
  uint64_t done;
  bool operator==(const Progress& other) const {
    return std::tie(permille, delta, done) == std::tie(other.permille, other.delta, other.done);
  }
};

void PrintTo(const Progress& p, std::ostream* out) {
  *out << "(" << p.permille << ", " << p.delta << ", " << p.done << ")";
}

class CalculateFileHashAndSizeTest : public testing::Test {
 protected:
  // A fresh directory per test, which FiveGibSparseFileHas64BitSizes relies on when it expects the
  // folder size to be exactly its one file.
  void SetUp() override { dir_ = testing_env::MakeTempDir("hashing"); }

  std::string MakeFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    testing_env::WriteFile(path, bytes);
    return path;
  }

  std::string dir_;
};

// The largest size, 3 MiB plus 17, is not a multiple of the block size, so it also ends in a
// partial block.
TEST_F(CalculateFileHashAndSizeTest, SameHashAsTheCalculator) {
  // One byte; one block exactly and one byte more; enough blocks that
  // hashing runs beside reading.
  for (const size_t size : {size_t{1}, kBlock, kBlock + 1, size_t{3 << 20} + 17}) {
    const std::string bytes = RandomBytes(size);
    const std::string path = MakeFile("file" + std::to_string(size), bytes);
    for (const SomeHash::HashType type : kEveryType) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", type " << int{type});
      // Starting from a non-empty hash shows the result replaces it rather than being left over.
      SomeHash hash = Stale();
      uint64_t got_size = 0;
      bool stop = false;
      ASSERT_EQ(FileSystem::Succeeded,
                Utils::CalculateFileHashAndSize(path, type, &hash, &got_size, &stop));
      EXPECT_EQ(size, got_size);
      EXPECT_EQ(type, hash.Type());
      EXPECT_TRUE(CalculatorHash(type, bytes).IsBytewiseEqualTo(hash)) << hash.ToHexString();
    }
  }
}

// Size starts at 77 and the hash stale so that clearing both is visible; a null stop pointer is
// accepted here.
TEST_F(CalculateFileHashAndSizeTest, EmptyFileSucceedsWithAClearedHash) {
  const std::string path = MakeFile("empty", "");
  for (const SomeHash::HashType type : kEveryType) {
    SCOPED_TRACE(int{type});
    SomeHash hash = Stale();
    uint64_t size = 77;
    int calls = 0;
    EXPECT_EQ(FileSystem::Succeeded,
              Utils::CalculateFileHashAndSize(path, type, &hash, &size, nullptr,
                                              [&](int, uint64_t, uint64_t) { ++calls; }));
    EXPECT_EQ(0u, size);
    EXPECT_TRUE(hash.IsEmpty());
    // No progress call at all for an empty file, not even the initial (0, 0, 0) that
    // ProgressPerBlock expects.
    EXPECT_EQ(0, calls);
  }
}

TEST_F(CalculateFileHashAndSizeTest, ProgressPerBlock) {
  // Hashed inline, and beside reading.
  for (const size_t size : {3 * kBlock + 5, 10 * kBlock + 1}) {
    SCOPED_TRACE(size);
    const std::string path = MakeFile("file" + std::to_string(size), RandomBytes(size));
    std::vector<Progress> calls;
    SomeHash hash;
    uint64_t got_size = 0;
    bool stop = false;
    ASSERT_EQ(FileSystem::Succeeded,
              Utils::CalculateFileHashAndSize(path, SomeHash::Vt, &hash, &got_size, &stop,
                                              [&](int permille, uint64_t delta, uint64_t done) {
                                                calls.push_back({permille, delta, done});
                                              }));
    // One initial call plus one per block, partial last block included; for 3 * kBlock + 5 that is
    // 1 + 4 = 5 calls.
    ASSERT_EQ(1 + (size + kBlock - 1) / kBlock, calls.size());
    EXPECT_EQ((Progress{0, 0, 0}), calls.front());
    uint64_t sum = 0;
    for (size_t i = 1; i < calls.size(); ++i) {
      sum += calls[i].delta;
      EXPECT_EQ(sum, calls[i].done);
      // Permille is truncated integer division; done / size below one thousandth reports 0.
      EXPECT_EQ(static_cast<int>(sum * 1000 / size), calls[i].permille);
    }
    // The last call carries only the partial tail, for example delta 5 for 3 * kBlock + 5, and
    // reaches exactly 1000.
    EXPECT_EQ((Progress{1000, size % kBlock, size}), calls.back());
  }
}

TEST_F(CalculateFileHashAndSizeTest, StopEndsBeforeTheNextBlock) {
  struct Case {
    size_t blocks;
    // With 0 the flag is already set, so no block is read; otherwise the callback sets it once
    // done reaches that many whole blocks.
    int stop_after;  // Blocks read when the stop comes; 0 is before the call.
  } const kCases[] = {{5, 0}, {5, 1}, {5, 4}, {20, 1}, {20, 12}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.blocks << " blocks, stop after " << c.stop_after);
    const std::string path =
        MakeFile("file" + std::to_string(c.blocks), RandomBytes(c.blocks * kBlock));
    FaultyLocalDisk disk;
    SomeHash hash = Stale();
    uint64_t size = 77;
    bool stop = c.stop_after == 0;
    EXPECT_EQ(FileSystem::Stopped,
              Utils::CalculateFileHashAndSize(path, SomeHash::Dropbox, &hash, &size, &stop,
                                              [&](int, uint64_t, uint64_t done) {
                                                if (done == c.stop_after * kBlock) stop = true;
                                              }));
    // The read count equals the blocks seen before the stop, so the flag is checked before each
    // read, not only at the end.
    EXPECT_EQ(c.stop_after, disk.Calls("read"));
    EXPECT_TRUE(hash.IsEmpty());
    EXPECT_EQ(0u, size);
  }
}

TEST_F(CalculateFileHashAndSizeTest, FailuresAndTheirLines) {
  const std::string small = MakeFile("small", RandomBytes(5 * kBlock));
  const std::string large = MakeFile("large", RandomBytes(20 * kBlock));
  const std::string missing = dir_ + "/missing";
  struct Case {
    const char* name;
    std::string path;
    SomeHash::HashType type;
    std::function<void(FaultyLocalDisk*)> fault;
    FileSystem::Result result;
    // The first letter is the level: W must count as one fail and E as one fatal.
    std::string line;  // The one line logged; with "*" at the end, its start.
  } const kCases[] = {
      {"a scanner refuses the open", small, SomeHash::Vt,
       [](FaultyLocalDisk* disk) { disk->FailNth("open", 1, LocalDisk::Error::kBlockedByScanner); },
       FileSystem::VirusInfected, "W Virus detected. Failed to open file handle."},
      {"the open is refused otherwise", small, SomeHash::Vt,
       [](FaultyLocalDisk* disk) { disk->FailNth("open", 1, LocalDisk::Error::kAccessDenied); },
       FileSystem::AccessDenied,
       "E Failed to open file handle: \"" + small + "\", error: " + ErrorText(EACCES) + "."},
      {"another program writes the file under a lock", small, SomeHash::Vt,
       [](FaultyLocalDisk* disk) { disk->FailNth("open", 1, LocalDisk::Error::kInUse); },
       FileSystem::Blocked,
       "E Failed to open file handle: \"" + small + "\", error: " + ErrorText(EWOULDBLOCK) +
           "."},
      {"the open fails otherwise", small, SomeHash::Vt,
       [](FaultyLocalDisk* disk) { disk->FailNth("open", 1, LocalDisk::Error::kOther); },
       FileSystem::Failed,
       "E Failed to open file handle: \"" + small + "\", error: " + ErrorText(EIO) + "."},
      {"a directory", dir_, SomeHash::Vt, nullptr, FileSystem::Conflict,
       "E Failed to open file handle: \"" + dir_ + "\", error: " + ErrorText(EISDIR) + "."},
      {"the third read fails", small, SomeHash::Google,
       [](FaultyLocalDisk* disk) { disk->FailNth("read", 3, LocalDisk::Error::kOther); },
       FileSystem::Failed, "E Failed to read file: \"" + small + "\", " + ErrorText(EIO) + "."},
      {"the twelfth read fails while hashing beside reading", large, SomeHash::Yandex,
       [](FaultyLocalDisk* disk) { disk->FailNth("read", 12, LocalDisk::Error::kOther); },
       FileSystem::Failed, "E Failed to read file: \"" + large + "\", " + ErrorText(EIO) + "."},
      {"the file ends early", large, SomeHash::OneDrive,
       [](FaultyLocalDisk* disk) { disk->ShortReads(1000); }, FileSystem::Failed,
       "E Failed to read file: \"" + large + "\", *"},
      {"a missing file", missing, SomeHash::Vt, nullptr, FileSystem::ItemMissed,
       "E Failed to get cache file size: \"" + missing + "\", error: " + ErrorText(ENOENT)},
      {"no type", small, SomeHash::None, nullptr, FileSystem::Fatal, "E Invalid hash type."},
      {"an unknown type", small, static_cast<SomeHash::HashType>(99), nullptr, FileSystem::Fatal,
       "E Invalid hash type."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultyLocalDisk disk;
    // Cases without a fault use real conditions: a directory, a missing path or a bad hash type.
    if (c.fault) c.fault(&disk);
    LogWatch watch;
    SomeHash hash = Stale();
    uint64_t size = 77;
    bool stop = false;
    EXPECT_EQ(c.result, Utils::CalculateFileHashAndSize(c.path, c.type, &hash, &size, &stop));
    // Every failure leaves the hash cleared and the size zero, whatever was in them before.
    EXPECT_TRUE(hash.IsEmpty());
    EXPECT_EQ(0u, size);
    const std::vector<std::string> lines = Messages(watch);
    ASSERT_EQ(1u, lines.size()) << testing::PrintToString(lines);
    if (c.line.back() == '*') {
      // Only the start of the line is fixed for the early end of file; the rest of that message is
      // not pinned.
      EXPECT_THAT(lines[0], StartsWith(c.line.substr(0, c.line.size() - 1)));
    } else {
      EXPECT_EQ(c.line, lines[0]);
    }
    EXPECT_EQ(c.line[0] == 'W' ? 1u : 0u, watch.fails());
    EXPECT_EQ(c.line[0] == 'E' ? 1u : 0u, watch.fatals());
  }
}

TEST_F(CalculateFileHashAndSizeTest, FileLockedByAnotherProcessFails) {
  const std::string bytes = RandomBytes(3 * kBlock);
  const std::string path = MakeFile("held", bytes);
  // The lock is taken by a separate process, checked below by its pid, so the code under test
  // meets a lock it does not own.
  LockHolder holder(path);
  ASSERT_TRUE(holder.locked()) << "python3 could not take the lock";
  ASSERT_NE(::getpid(), holder.pid());

  SomeHash hash = Stale();
  uint64_t size = 77;
  bool stop = false;
  {
    LogWatch watch;
    EXPECT_EQ(FileSystem::Blocked,
              Utils::CalculateFileHashAndSize(path, SomeHash::Vt, &hash, &size, &stop));
    EXPECT_THAT(Messages(watch),
                ElementsAre(StartsWith("E Failed to open file handle: \"" + path + "\", error: ")));
    EXPECT_EQ(1u, watch.fatals());
    EXPECT_TRUE(hash.IsEmpty());
  }

  // The lock ends with the process that held it.
  holder.Kill();
  EXPECT_EQ(FileSystem::Succeeded,
            Utils::CalculateFileHashAndSize(path, SomeHash::Vt, &hash, &size, &stop));
  EXPECT_EQ(CalculatorHash(SomeHash::Vt, bytes), hash);
  EXPECT_EQ(bytes.size(), size);
}

// Files that can be read but not written are hashed as they are, and so is
// a file that another reader holds: a second hashing of the same file.
TEST_F(CalculateFileHashAndSizeTest, FilesThatCannotBeWrittenAndSharedReaders) {
  const std::string bytes = RandomBytes(3 * kBlock + 5);
  std::string out;

  // Immutable: not even root may open it for writing.
  const std::string immutable = MakeFile("immutable", bytes);
  // chattr +i can fail, for example without root or on a file system lacking the flag; its output
  // is kept for the message below.
  const bool made_immutable =
      testing_env::RunCommand("chattr +i '" + immutable + "' 2>&1", &out) == 0;

  // A running program: its executable cannot be opened for writing.
  const std::string program = dir_ + "/program";
  // A private copy of sleep, so the test runs a program whose file it controls and can hash.
  ASSERT_EQ(0, testing_env::RunCommand("cp \"$(command -v sleep)\" '" + program + "'", &out));
  pid_t running = -1;
  const char* argv[] = {program.c_str(), "60", nullptr};
  ASSERT_EQ(0, posix_spawn(&running, program.c_str(), nullptr, nullptr,
                           const_cast<char**>(argv), environ));
  // The program runs once its executable is mapped: then it shows as its
  // own in /proc.
  for (int i = 0; i < 2000; ++i) {
    // readlink does not add a terminator, so the buffer starts zeroed and one byte is kept free.
    char exe[4096] = {};
    const std::string link = "/proc/" + std::to_string(running) + "/exe";
    // Polls up to 2000 times, 1 ms apart, about two seconds, until /proc shows the child running
    // the copied executable.
    if (::readlink(link.c_str(), exe, sizeof(exe) - 1) > 0 && program == exe) break;
    ::usleep(1000);
  }

  // Another reader holds a shared lock, as a second hashing does.
  const std::string shared = MakeFile("shared", bytes);
  LockHolder reader(shared, LockHolder::Kind::kShared);
  ASSERT_TRUE(reader.locked()) << "python3 could not take the lock";

  struct Case {
    const char* name;
    std::string path;
    std::string bytes;
  };
  // The program's expected bytes are read back from its copy, since they come from the system's
  // sleep.
  std::vector<Case> cases = {{"a running program", program, testing_env::ReadFile(program)},
                             {"a file another reader holds", shared, bytes}};
  if (made_immutable) {
    cases.push_back({"an immutable file", immutable, bytes});
  } else {
    std::printf("chattr +i is not available here (%s): the immutable case is left out\n",
                out.c_str());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SomeHash hash;
    uint64_t size = 0;
    bool stop = false;
    LogWatch watch;
    EXPECT_EQ(FileSystem::Succeeded,
              Utils::CalculateFileHashAndSize(c.path, SomeHash::Vt, &hash, &size, &stop));
    EXPECT_EQ(CalculatorHash(SomeHash::Vt, c.bytes), hash);
    EXPECT_EQ(c.bytes.size(), size);
    // Succeeding on these files must also log nothing.
    EXPECT_THAT(Messages(watch), IsEmpty());
  }
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  // An immutable file cannot be deleted, so the flag is dropped again before the temporary
  // directory goes away.
  if (made_immutable) testing_env::RunCommand("chattr -i '" + immutable + "'", &out);
}

TEST_F(CalculateFileHashAndSizeTest, FiveGibSparseFileHas64BitSizes) {
  constexpr uint64_t kFiveGib = uint64_t{5} << 30;
  const std::string path = dir_ + "/sparse";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_LE(0, fd);
    // ftruncate on an empty file makes it sparse: 5 GiB of size without 5 GiB of disk.
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(kFiveGib)));
    ::close(fd);
  }

  // Stopped after 8 MiB. Were the size cut to 32 bits (1 GiB), the permille
  // there would be 7, not 1.
  constexpr uint64_t kStopAt = 8 << 20;
  FaultyLocalDisk disk;
  std::vector<Progress> calls;
  SomeHash hash;
  uint64_t size = 0;
  bool stop = false;
  EXPECT_EQ(FileSystem::Stopped,
            Utils::CalculateFileHashAndSize(path, SomeHash::Vt, &hash, &size, &stop,
                                            [&](int permille, uint64_t delta, uint64_t done) {
                                              calls.push_back({permille, delta, done});
                                              if (done >= kStopAt) stop = true;
                                            }));
  // The stop comes from the callback once done reaches 8 MiB, so exactly 8 MiB / kBlock blocks are
  // read.
  EXPECT_EQ(static_cast<int>(kStopAt / kBlock), disk.Calls("read"));
  EXPECT_EQ((Progress{1, kBlock, kStopAt}), calls.back());

  // The same 64-bit size is checked through the path, an open FILE* and a folder walk.
  EXPECT_EQ(kFiveGib, utils::FileSize(path));
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, file);
  bool ok = false;
  EXPECT_EQ(kFiveGib, utils::FileSize(file, &ok));
  EXPECT_TRUE(ok);
  std::fclose(file);
  uint64_t folder_size = 0;
  boost::system::error_code ec;
  const std::atomic<bool> no_stop{false};
  // The directory holds only the sparse file here, so its total must be exactly 5 GiB.
  EXPECT_TRUE(utils::CalculateFolderSize(dir_, &folder_size, &ec, false, no_stop));
  EXPECT_EQ(kFiveGib, folder_size);
  ::unlink(path.c_str());
}

TEST(LocalFileSystemUtilsTest, ConvertTime) {
  // Ticks are 100 ns units: the cases for 0 and 1 seconds differ by 10,000,000.
  struct Case {
    uint64_t unix_seconds;
    uint64_t ticks;
  } const kCases[] = {
      {0, 116444736000000000},
      {1, 116444736010000000},
      {1600000000, 132444736000000000},
      {4102444800, 157469184000000000},     // 2100-01-01
      {253402300799, 2650467743990000000},  // 9999-12-31 23:59:59
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.unix_seconds);
    const Utils::FILETIME time = Utils::ConvertTime(c.unix_seconds);
    // The 64-bit tick count is split into 32-bit low and high halves.
    EXPECT_EQ(static_cast<uint32_t>(c.ticks), time.dwLowDateTime);
    EXPECT_EQ(static_cast<uint32_t>(c.ticks >> 32), time.dwHighDateTime);
    EXPECT_EQ(static_cast<int64_t>(c.unix_seconds), Utils::ConvertTime(time));
    // Rounded down to the second.
    Utils::FILETIME later;
    // 9,999,999 extra ticks is just under one more second, so the conversion back still yields the
    // same second.
    later.dwLowDateTime = static_cast<uint32_t>(c.ticks + 9999999);
    later.dwHighDateTime = static_cast<uint32_t>((c.ticks + 9999999) >> 32);
    EXPECT_EQ(static_cast<int64_t>(c.unix_seconds), Utils::ConvertTime(later));
  }
  // Before 1970 the seconds are negative.
  EXPECT_EQ(-11644473600, Utils::ConvertTime(Utils::FILETIME{}));
}

TEST(LocalFileSystemUtilsTest, IsConflictErrorCode) {
  struct Case {
    int error;
    bool conflict;
  } const kCases[] = {
      {ENOENT, true}, {ENOTDIR, true}, {EEXIST, true},  {0, false},      {EACCES, false},
      {EIO, false},   {EPERM, false},  {ENOSPC, false}, {EISDIR, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(c.conflict, Utils::IsConflictErrorCode(c.error));
  }
}

TEST(LocalFileSystemUtilsTest, IsValidName) {
  struct Case {
    std::string name;
    bool valid;
  } const kCases[] = {
      {"file.txt", true},
      {".hidden", true},
      {"name with blanks", true},
      {"\xc3\xbc\xe2\x82\xac.txt", true},  // ü€.txt
      {"delete\x7f", true},
      {"a\\b", false},
      {"a/b", false},
      {"c:", false},
      {"star*", false},
      {"what?", false},
      {"\"quoted\"", false},
      {"<less", false},
      {"more>", false},
      {"pipe|", false},
      {std::string("nul\0byte", 8), false},
      {"control\x01", false},
      {"control\x1f", false},
      {"ends with a dot.", false},
      {"ends with a blank ", false},
      {"dot. inside", true},
  };
  // Rejected: backslash, slash, colon, * ? " < > |, any byte below 0x20 including NUL, and a
  // trailing dot or blank; DEL, UTF-8 bytes and inner dots are allowed.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid, Utils::IsValidName(c.name));
  }
}

TEST(LocalFileSystemUtilsTest, NativePathsRoundTrip) {
  // Includes the empty path, which must also come back unchanged.
  for (const std::string path : {"a/b/c.txt", "/absolute/\xc3\xbc.txt", "", "with space/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path, Utils::ToNativePath(path));  // Linux takes the tree's form as it is.
    EXPECT_EQ(path, Utils::ToNativeAbsolutePath(path));
    // Converting to native form and back must give the same string.
    EXPECT_EQ(path, Utils::ToInternalPath(Utils::ToNativePath(path)));
  }
}

}  // namespace
