// korvo mount's write side through the kernel (FUSE) against the shared S3
// servers: files changed with the usual tools, fsync, a crash, an unmount
// with uploads pending and another client's change, every result read back
// with boto3 (tests/support/s3_tool.py) and compared byte for byte. The
// upload state of a file is read from its extended attribute
// user.korvo.state (tests/tools/mount/korvo_mount_probe.py). Every mount is undone
// on every path and every process the tests start is ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"
#include "tests/tools/mount/korvo_mount_fixture.h"

namespace {

using korvo_mount_test::Mount;
using korvo_mount_test::Mounted;
using korvo_mount_test::Shell;
using testing_env::RandomBytes;
using testing_env::ReadFile;
using testing_env::WriteFile;

const std::string kProbe = KORVO_SOURCE_DIR "/tests/tools/mount/korvo_mount_probe.py";
const std::string kS3Tool = KORVO_SOURCE_DIR "/tests/support/s3_tool.py";

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// A process of the test's own (`sh -c 'exec COMMAND'`, its output to a
// file), killed and reaped at the latest when it goes out of scope.
class Child {
 public:
  Child(const std::string& command, const std::string& out) : out_(out) {
    const std::string line = "exec " + command + " >'" + out + "' 2>&1";
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Child() { Kill(); }

  // Its exit status once it ended (up to |seconds|); -1 when it did not end
  // in time or was killed.
  int Wait(int seconds) {
    for (int i = 0; pid_ > 0 && i < seconds * 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Until |path| exists (true), or the process ended or |seconds| passed
  // (false).
  bool WaitForFile(const std::string& path, int seconds) {
    for (int i = 0; pid_ > 0 && i < seconds * 100; ++i) {
      if (Exists(path)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Exists(path);
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Out() const { return ReadFile(out_); }

 private:
  const std::string out_;
  pid_t pid_ = -1;
};

// N of the line "korvo: resuming N uploads left by an earlier run"; 0 when
// there is none.
int Resumed(const std::string& err) {
  static const std::regex line("korvo: resuming ([0-9]+) uploads left by an earlier run\n");
  std::smatch match;
  return std::regex_search(err, match, line) ? std::stoi(match[1]) : 0;
}

class KorvoMountWriteServersTest : public korvo_mount_test::MountServersFixture {
 protected:
  void SetUp() override {
    MountServersFixture::SetUp();
    if (HasFatalFailure()) return;
    ref_ = home_ + "/ref";
    ASSERT_EQ(0, mkdir(ref_.c_str(), 0755));
  }

  // The drive with its cache (and so its queue of uploads) in the same
  // folder every time, uploads starting |write_back| seconds after the last
  // close.
  std::unique_ptr<Mount> MountDrive(int write_back, const std::string& more = std::string()) {
    return StartMount(" --cache-dir '" + home_ + "/cache' --write-back " +
                      std::to_string(write_back) + more);
  }

  // |files| (key: bytes; a key ending in "/" is a folder) both in the
  // bucket and below ref_, which then holds what the bucket holds.
  void Seed(const std::map<std::string, std::string>& files) {
    std::vector<std::string> args;
    for (const auto& [key, bytes] : files) {
      if (!args.empty()) args.push_back("--then");
      const std::string path = ref_ + "/" + key;
      ASSERT_EQ(0, Shell("mkdir -p \"$(dirname '" + path + "')\""));
      if (key.back() == '/') {
        ASSERT_EQ(0, Shell("mkdir -p '" + path + "'"));
        args.insert(args.end(), {"put-bytes", bucket_, key, ""});
      } else {
        WriteFile(path, bytes);
        args.insert(args.end(), {"put", bucket_, key, path});
      }
    }
    std::string out;
    ASSERT_EQ(0, testing_env::RunS3Tool(server(), args, &out)) << out;
  }

  // Polls until every file of the drive reads "synced".
  ::testing::AssertionResult WaitSynced(int seconds = 60) {
    std::string out;
    if (Shell("python3 '" + kProbe + "' wait-synced '" + mnt_ + "' " + std::to_string(seconds),
              &out) == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "files not synced:\n" << out;
  }

  // Mounts the drive again after |*mount| ended, with the options |more|:
  // it takes up what the last one left in the queue and uploads all of it
  // within |seconds|. Use under ASSERT_NO_FATAL_FAILURE.
  void Remount(std::unique_ptr<Mount>* mount, const std::string& more = std::string(),
               int seconds = 60) {
    mount->reset();
    *mount = MountDrive(0, more);
    ASSERT_TRUE(Mounted(mnt_)) << (*mount)->Err();
    EXPECT_GE(Resumed((*mount)->Err()), 1) << (*mount)->Err();
    ASSERT_TRUE(WaitSynced(seconds));
  }

  // Every object of the bucket in a fresh folder (boto3), folder markers as
  // folders; the folder.
  std::string Download() {
    const std::string folder = testing_env::MakeTempDir("bucket");
    std::string out;
    EXPECT_EQ(0, testing_env::RunS3Tool(server(), {"get-all", bucket_, folder}, &out)) << out;
    return folder;
  }

  // The bucket's keys below |prefix| (boto3), in key order.
  std::vector<std::string> Keys(const std::string& prefix = std::string()) {
    std::string out;
    EXPECT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_, prefix}, &out)) << out;
    std::vector<std::string> keys;
    std::istringstream lines(out);
    std::string line;
    static const std::string kKey = "{\"key\": \"";
    while (std::getline(lines, line)) {
      if (line.rfind(kKey, 0) != 0) continue;
      keys.push_back(line.substr(kKey.size(), line.find("\", \"size\"") - kKey.size()));
    }
    return keys;
  }

  // The unfinished multipart uploads as boto3 lists them; always "" on the
  // s3rver fork, which does not list them.
  std::string Uploads() {
    if (GetParam() != "moto") return std::string();
    std::string out;
    EXPECT_EQ(0, testing_env::RunS3Tool(server(), {"uploads", bucket_}, &out)) << out;
    return out;
  }

  // `diff -r A B`: "" when both trees hold the same files and folders, byte
  // for byte.
  static std::string Diff(const std::string& a, const std::string& b,
                          const std::string& options = std::string()) {
    std::string out;
    const int status = Shell("diff -r " + options + " '" + a + "' '" + b + "'", &out);
    return status == 0 ? out : "diff exited with " + std::to_string(status) + ":\n" + out;
  }

  std::string ref_;
};

// The usual tools change the drive as they change a local disk: the same
// commands run in a local folder holding what the bucket held and on the
// drive; once every file is synced, the bucket (read by boto3) holds what
// the local folder holds, and the drive shows what the bucket holds.
TEST_P(KorvoMountWriteServersTest, ToolsChangeTheBucketAsALocalDisk) {
  const std::string src = home_ + "/src";
  std::string out;
  ASSERT_EQ(0, Shell("mkdir -p '" + src + "/tree/sub'"));
  WriteFile(src + "/new.bin", RandomBytes(1500000, 1));
  WriteFile(src + "/patch.bin", RandomBytes(5000, 2));
  WriteFile(src + "/tree/x.txt", "in the archive\n");
  WriteFile(src + "/tree/sub/y.bin", RandomBytes(70000, 3));
  ASSERT_EQ(0, Shell("tar cf '" + src + "/small.tar' -C '" + src + "' tree", &out)) << out;
  std::map<std::string, std::string> seed = {
      {"log.txt", "first line\n"},
      {"data.bin", RandomBytes(300000, 4)},
      {"up.bin", RandomBytes(100000, 5)},
      {"down.bin", RandomBytes(100000, 6)},
      {"emptied.txt", "not for long\n"},
      {"orig.txt", "the original text\n"},
      {"target.txt", "replaced by a rename\n"},
      {"keep/moving.txt", "to be moved\n"},
      {"gone.txt", "to be removed\n"},
      {"emptydir/", ""},
  };
  for (int i = 0; i < 50; ++i) {
    seed["folder/f" + std::to_string(100 + i)] = "file " + std::to_string(i) + "\n";
  }
  seed["folder/sub/inner.txt"] = "deeper\n";
  Seed(seed);

  struct Step {
    const char* what;
    const char* command;
  };
  const Step steps[] = {
      {"cp of a new file", "cp \"$SRC/new.bin\" new.bin"},
      {"append to an object", "echo appended >> log.txt"},
      {"a new file, appended to", "echo one > new.txt && echo two >> new.txt"},
      {"writes into the middle",
       "dd if=\"$SRC/patch.bin\" of=data.bin bs=1000 seek=100003 oflag=seek_bytes "
       "conv=notrunc status=none"},
      {"a write far past the end of a new file",
       "dd if=\"$SRC/patch.bin\" of=sparse.bin bs=1000 seek=70001 oflag=seek_bytes status=none"},
      {"truncate up", "truncate -s 250000 up.bin"},
      {"truncate down", "truncate -s 1234 down.bin"},
      {"truncate to nothing", "truncate -s 0 emptied.txt"},
      {"mv of a file", "mv keep/moving.txt moved.txt"},
      {"mv over an existing file", "mv new.txt target.txt"},
      {"mv of a folder of 51 files", "mv folder renamed"},
      {"rm", "rm gone.txt"},
      {"rmdir of an empty folder", "rmdir emptydir"},
      {"mkdir -p", "mkdir -p a/b/c"},
      {"touch", "touch touched.txt data.bin a/b"},
      {"chmod and chown", "chmod 600 moved.txt && chown 0:0 moved.txt"},
      {"an editor's save", "python3 \"$PROBE\" save orig.txt \"$SRC/patch.bin\""},
      {"tar x", "tar xf \"$SRC/small.tar\""},
      {"cp into a new folder", "mkdir fresh && cp \"$SRC/new.bin\" fresh/copy.bin"},
      {"cp -r of a folder", "cp -r renamed/sub copied"},
      // Right after the close, while the first upload of each runs.
      {"new files renamed at once",
       "for i in 1 2 3 4 5; do echo $i > r$i.lock && mv r$i.lock r$i.conf && cat r$i.conf; done"},
      {"new files removed at once", "for i in 1 2 3 4 5; do echo $i > d$i && rm d$i; done"},
  };
  auto mount = MountDrive(0);
  ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
  ASSERT_TRUE(Mounted(mnt_));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string env = "export SRC='" + src + "' PROBE='" + kProbe + "' && ";
    std::string ref_out;
    ASSERT_EQ(0, Shell("cd '" + ref_ + "' && " + env + step.command, &ref_out)) << ref_out;
    EXPECT_EQ(0, Shell("cd '" + mnt_ + "' && " + env + step.command, &out)) << out;
    EXPECT_EQ(ref_out, out);
  }
  // A repository made and committed to on the drive.
  const bool git = Shell("git --version") == 0;
  if (git) {
    EXPECT_EQ(0, Shell("cd '" + mnt_ +
                           "' && git init -q repo && cd repo && "
                           "printf 'hello\\n' > README && git add README && "
                           "git -c user.name=korvo -c user.email=korvo@example.com "
                           "commit -q -m first",
                       &out))
        << out;
  }

  ASSERT_TRUE(WaitSynced());
  const std::string bucket = Download();
  EXPECT_EQ("", Diff(ref_, bucket, "--exclude=repo"));
  EXPECT_EQ("", Diff(mnt_, bucket));
  const std::vector<std::string> keys = Keys();
  const std::set<std::string> key_set(keys.begin(), keys.end());
  EXPECT_EQ(1u, key_set.count("a/b/c/"));
  // As on a local disk, a folder stays when a mv takes its last file away.
  EXPECT_EQ(1u, key_set.count("keep/"));
  EXPECT_EQ(0u, key_set.count("emptydir/"));
  EXPECT_TRUE(Keys("folder").empty());
  size_t renamed = 0;
  for (const std::string& key : Keys("renamed/")) renamed += key.back() != '/';
  EXPECT_EQ(51u, renamed);
  if (git) {
    // The repository as the bucket has it (never one of the folders above).
    const std::string repo =
        "git --git-dir='" + bucket + "/repo/.git' --work-tree='" + bucket + "/repo' ";
    ASSERT_EQ(0, Shell(repo + "log --format=%s", &out)) << out;
    EXPECT_EQ("first\n", out);
    EXPECT_EQ(0, Shell(repo + "fsck --strict", &out)) << out;
    EXPECT_EQ(0, Shell(repo + "status --porcelain", &out)) << out;
    EXPECT_EQ("", out);
  }
  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
}

// mv of a folder of 1,000 files moves every key below it.
TEST_P(KorvoMountWriteServersTest, MoveAFolderOfAThousandFiles) {
  if (GetParam() == "moto") GTEST_SKIP() << "moto takes half a minute to copy 1,000 keys";
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put-many", bucket_, "many/k", "1000", "3"}));
  auto mount = MountDrive(0);
  ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
  std::string out;
  ASSERT_EQ(0, Shell("mv '" + mnt_ + "/many' '" + mnt_ + "/moved'", &out)) << out;
  ASSERT_EQ(0, Shell("ls '" + mnt_ + "/moved' | wc -l", &out)) << out;
  EXPECT_EQ("1000\n", out);
  ASSERT_TRUE(WaitSynced());
  EXPECT_TRUE(Keys("many/").empty());
  std::vector<std::string> moved;
  for (const std::string& key : Keys("moved/")) {
    if (key.back() != '/') moved.push_back(key);
  }
  ASSERT_EQ(1000u, moved.size());
  EXPECT_EQ("moved/k000000", moved.front());
  EXPECT_EQ("moved/k000999", moved.back());
  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
}

// fsync returns once the file's content is in the bucket: boto3 reads it
// while the file is still open, long before the write-back delay is over.
TEST_P(KorvoMountWriteServersTest, FsyncPutsTheContentInTheBucket) {
  const std::string middle = RandomBytes(1 << 20, 7);
  Seed({{"append.txt", "start\n"}, {"middle.bin", middle}, {"shrink.txt", "a longer text\n"}});
  const std::string patch = RandomBytes(5000, 8);
  const std::string big = RandomBytes(12 << 20, 9);
  std::string patched = middle;
  patched.replace(300001, patch.size(), patch);
  struct Case {
    std::string path;
    std::string offset;  // "append" for O_APPEND
    std::string data;
    std::string truncate;  // "" keeps the size
    std::string expected;
  };
  const Case cases[] = {
      {"new.txt", "0", "fresh content", "", "fresh content"},
      {"append.txt", "append", "more\n", "", "start\nmore\n"},
      {"middle.bin", "300001", patch, "", patched},
      {"shrink.txt", "0", "short", "0", "short"},
      {"hole.txt", "100", "tail", "", std::string(100, '\0') + "tail"},
      {"dir/big.bin", "0", big, "", big},
      // The same file again: the second version.
      {"new.txt", "6", "CONTENT, longer", "", "fresh CONTENT, longer"},
  };
  ASSERT_EQ(0, mkdir((home_ + "/staging").c_str(), 0755));
  auto mount = MountDrive(60);
  ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
  ASSERT_EQ(0, Shell("mkdir '" + mnt_ + "/dir'"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string data = home_ + "/staging/data";
    const std::string got = home_ + "/staging/got";
    WriteFile(data, c.data);
    unlink(got.c_str());
    std::vector<std::string> argv = {"python3",           kProbe,   "fsync-write",
                                     mnt_ + "/" + c.path, c.offset, data};
    if (!c.truncate.empty()) argv.push_back(c.truncate);
    argv.insert(argv.end(), {"--", "python3", kS3Tool, "get", bucket_, c.path, got});
    std::string out;
    EXPECT_EQ(0, testing_env::RunS3Client(server(), argv, &out)) << out;
    EXPECT_TRUE(ReadFile(got) == c.expected)
        << ReadFile(got).size() << " bytes in the bucket, " << c.expected.size() << " written";
  }
  EXPECT_TRUE(WaitSynced(10));
  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
}

// SIGKILL of the drive while a program writes 100 small files (60 closed,
// the 61st half written, the write-back delay not over): the next mount
// resumes, and every file closed before the crash is in the bucket.
TEST_P(KorvoMountWriteServersTest, CrashWhileWritingSmallFiles) {
  auto mount = MountDrive(60);
  ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
  ASSERT_EQ(0, Shell("mkdir '" + mnt_ + "/w' '" + ref_ + "/w'"));
  const std::string ready = home_ + "/ready";
  Child writer("python3 '" + kProbe + "' write-files '" + mnt_ + "/w' '" + ref_ + "/w' 100 60 '" +
                   ready + "'",
               home_ + "/writer.out");
  ASSERT_TRUE(writer.WaitForFile(ready, 60)) << writer.Out();
  mount->Signal(SIGKILL);
  writer.Kill();  // Its open file kept the mount busy.
  mount->Unmount();
  EXPECT_FALSE(Mounted(mnt_));
  ASSERT_NO_FATAL_FAILURE(Remount(&mount));
  const std::string bucket = Download();
  // The files closed before the crash, as they were; the half-written one
  // may be anywhere between, but the drive and the bucket agree on it.
  EXPECT_EQ("", Diff(ref_ + "/w", bucket + "/w", "--exclude=f060"));
  EXPECT_EQ("", Diff(mnt_, bucket));
  EXPECT_EQ("", Uploads());
  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
}

// SIGKILL of the drive in the middle of a 40 MB file's upload, one part at
// a time, after its second part is in the bucket: the next mount resumes
// it, sending again only the part that was in flight; the object is the
// file, and no multipart upload is left.
TEST_P(KorvoMountWriteServersTest, CrashWhileUploadingALargeFile) {
  const std::string big = RandomBytes(40 << 20, 10);
  WriteFile(ref_ + "/big.bin", big);
  auto mount = MountDrive(0, " --transfers 1");
  ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
  std::string out;
  ASSERT_EQ(0, Shell("cp '" + ref_ + "/big.bin' '" + mnt_ + "/big.bin'", &out)) << out;
  // The third part's request began: two are in the bucket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Requests("PUT", "big.bin?partNumber=").size() < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  mount->Crash();
  EXPECT_FALSE(Mounted(mnt_));
  mount.reset();
  const size_t sent_before = Requests("PUT", "big.bin?partNumber=").size();
  ASSERT_GE(sent_before, 3u);

  ASSERT_NO_FATAL_FAILURE(Remount(&mount, " --transfers 1", 120));
  EXPECT_NE(std::string::npos, mount->Err().find("korvo: resuming at byte ")) << mount->Err();
  const std::string bucket = Download();
  EXPECT_EQ("", Diff(ref_, bucket));
  EXPECT_EQ(0, Shell("cmp '" + mnt_ + "/big.bin' '" + ref_ + "/big.bin'", &out)) << out;
  EXPECT_EQ("", Uploads());
  // Each of the 8 parts once, but the one in flight at the kill.
  std::map<std::string, int> sends;
  for (const std::string& line : Requests("PUT", "big.bin?partNumber=")) {
    const size_t at = line.find("partNumber=") + 11;
    ++sends[line.substr(at, line.find('&', at) - at)];
  }
  EXPECT_EQ(8u, sends.size());
  int again = 0;
  for (const auto& [part, count] : sends) again += count - 1;
  EXPECT_LE(again, 1);
  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
}

// Random sequences of what programs do (korvo_mount_probe.py random-ops:
// descriptors kept open across steps, renames over existing names, unlinks
// of open files...), in lockstep with a local folder, through the kernel;
// the drive is killed between two runs of them. Once the next mount has
// uploaded everything, the bucket holds what the local folder holds.
// KORVO_MODEL_SEED changes the sequences.
TEST_P(KorvoMountWriteServersTest, RandomSequencesThroughTheKernel) {
  // The fork writes an object as its body arrives: a PUT cut by the kill
  // leaves part of a file, which the next mount cannot tell from another
  // client's object (S3 and moto keep nothing of it).
  if (GetParam() != "moto") GTEST_SKIP() << "a PUT cut short leaves an object on " << GetParam();
  const char* seed_text = std::getenv("KORVO_MODEL_SEED");
  const long seed = seed_text != nullptr ? std::atol(seed_text) : 20261214;
  for (int i = 0; i < 3; ++i) {
    const std::string dir = "/s" + std::to_string(i);
    SCOPED_TRACE("KORVO_MODEL_SEED=" + std::to_string(seed) + ", sequence " + dir);
    std::unique_ptr<korvo_mount_test::Mount> mount;
    const auto run_ops = [&](long ops_seed) {
      std::string out;
      if (Shell("python3 '" + kProbe + "' random-ops '" + mnt_ + dir + "' '" + ref_ + dir +
                    "' " + std::to_string(ops_seed) + " 40",
                &out) != 0) {
        mount->Unmount();
        ADD_FAILURE() << out << "\nLOG:\n" << Log();
      }
    };
    mount = MountDrive(i % 2);
    ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
    ASSERT_EQ(0, Shell("mkdir '" + mnt_ + dir + "' '" + ref_ + dir + "'"));
    run_ops(seed * 10 + i);
    mount->Crash();
    mount.reset();
    mount = MountDrive(0);
    ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
    run_ops(seed * 10 + i + 5);
    ASSERT_TRUE(WaitSynced(60));
    EXPECT_EQ(0, mount->Unmount()) << mount->Err();
    if (HasFailure()) break;
  }
  const std::string bucket = Download();
  EXPECT_EQ("", Diff(ref_, bucket));
  EXPECT_EQ("", Uploads());
}

// The drive ended (fusermount3 -u, SIGTERM, SIGINT) before the write-back
// delay is over: it ends at once, and the next mount uploads what was left.
TEST_P(KorvoMountWriteServersTest, EndedWithUploadsPending) {
  struct Way {
    const char* name;
    int signal;  // 0: fusermount3 -u
  };
  const Way ways[] = {{"fusermount3 -u", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  int round = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string folder = "/p" + std::to_string(round);
    ASSERT_EQ(0, mkdir((ref_ + folder).c_str(), 0755));
    WriteFile(ref_ + folder + "/a.txt", "small " + std::to_string(round) + "\n");
    WriteFile(ref_ + folder + "/b.bin", RandomBytes(6 << 20, 20 + round));
    auto mount = MountDrive(60, " --exit-wait 10");
    ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
    std::string out;
    ASSERT_EQ(0, Shell("cp -r '" + ref_ + folder + "' '" + mnt_ + "/'", &out)) << out;
    ASSERT_EQ(0, Shell("python3 -c 'import os,sys; print(os.getxattr(sys.argv[1], "
                       "\"user.korvo.state\").decode())' '" +
                           mnt_ + folder + "/b.bin'",
                       &out));
    EXPECT_EQ("pending\n", out);
    const int status = way.signal == 0 ? mount->Unmount() : mount->Signal(way.signal);
    EXPECT_EQ(0, status) << mount->Err();
    EXPECT_TRUE(mount->Ended());
    EXPECT_FALSE(Mounted(mnt_));
    ASSERT_NO_FATAL_FAILURE(Remount(&mount));
    const std::string bucket = Download();
    EXPECT_EQ("", Diff(ref_, bucket));
    EXPECT_EQ(0, mount->Unmount()) << mount->Err();
    ++round;
  }
}

// Another client replaces an object while the drive has the file open for
// writing: the drive's version goes beside it under a conflict name; both
// are kept.
TEST_P(KorvoMountWriteServersTest, ConflictKeepsBothVersions) {
  Seed({{"c.txt", "the original\n"}, {"sub/noext", "the original too\n"}});
  WriteFile(home_ + "/local1", "written on the drive\n");
  WriteFile(home_ + "/local2", "also written on the drive\n");
  WriteFile(home_ + "/remote", "written by another client\n");
  auto mount = MountDrive(0);
  ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
  const std::string ready = home_ + "/ready";
  const std::string go = home_ + "/go";
  Child holder("python3 '" + kProbe + "' hold-open '" + ready + "' '" + go + "' 60 '" + mnt_ +
                   "/c.txt' '" + home_ + "/local1' '" + mnt_ + "/sub/noext' '" + home_ + "/local2'",
               home_ + "/holder.out");
  ASSERT_TRUE(holder.WaitForFile(ready, 60)) << holder.Out();
  std::string out;
  ASSERT_EQ(0, testing_env::RunS3Tool(server(),
                                      {"put", bucket_, "c.txt", home_ + "/remote", "--then", "put",
                                       bucket_, "sub/noext", home_ + "/remote"},
                                      &out))
      << out;
  WriteFile(go, "");
  EXPECT_EQ(0, holder.Wait(60)) << holder.Out();
  ASSERT_TRUE(WaitSynced());

  const std::vector<std::string> keys = Keys();
  ASSERT_EQ(4u, keys.size()) << ::testing::PrintToString(keys);
  const std::regex c_conflict(R"(c \(conflict \d{4}-\d{2}-\d{2} \d{6}\)\.txt)");
  const std::regex noext_conflict(R"(sub/noext \(conflict \d{4}-\d{2}-\d{2} \d{6}\))");
  EXPECT_TRUE(std::regex_match(keys[0], c_conflict)) << keys[0];
  EXPECT_EQ("c.txt", keys[1]);
  EXPECT_EQ("sub/noext", keys[2]);
  EXPECT_TRUE(std::regex_match(keys[3], noext_conflict)) << keys[3];
  const std::string bucket = Download();
  EXPECT_EQ(ReadFile(home_ + "/remote"), ReadFile(bucket + "/c.txt"));
  EXPECT_EQ(ReadFile(home_ + "/remote"), ReadFile(bucket + "/sub/noext"));
  EXPECT_EQ(ReadFile(home_ + "/local1"), ReadFile(bucket + "/" + keys[0]));
  EXPECT_EQ(ReadFile(home_ + "/local2"), ReadFile(bucket + "/" + keys[3]));
  // The drive shows the conflict copies as the bucket has them.
  EXPECT_EQ(ReadFile(home_ + "/local1"), ReadFile(mnt_ + "/" + keys[0]));
  EXPECT_EQ(ReadFile(home_ + "/local2"), ReadFile(mnt_ + "/" + keys[3]));
  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
}

// What the drive refuses, with the error the tool prints; the bucket is
// left as it was.
TEST_P(KorvoMountWriteServersTest, RefusedOperations) {
  Seed({{"target.txt", "t\n"}, {"full/x", "x\n"}});
  auto mount = MountDrive(60);
  ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
  ASSERT_EQ(0, Shell("mkdir '" + mnt_ + "/local' && echo y > '" + mnt_ + "/local/y'"));
  struct Case {
    std::string command;
    std::string error;
  };
  const Case cases[] = {
      {"ln -s target.txt link", "Operation not supported"},
      {"ln target.txt hard", "Operation not supported"},
      {"rmdir full", "Directory not empty"},
      // A folder whose only file is still on its way to the bucket.
      {"rmdir local", "Directory not empty"},
      {"mkdir full", "File exists"},
      {"rm full", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string out;
    EXPECT_NE(0, Shell("cd '" + mnt_ + "' && " + c.command, &out));
    EXPECT_NE(std::string::npos, out.find(c.error)) << out;
  }
  std::string out;
  ASSERT_EQ(0, Shell("cd '" + mnt_ + "' && find . | LC_ALL=C sort", &out));
  EXPECT_EQ(".\n./full\n./full/x\n./local\n./local/y\n./target.txt\n", out);
  // A second drive on the same cache folder would take up this one's queue:
  // it is refused, and mounts nothing.
  const std::string second = home_ + "/mnt2";
  ASSERT_EQ(0, mkdir(second.c_str(), 0755));
  EXPECT_EQ(1, Shell("HOME='" + home_ + "' XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= "
                     "timeout 60 '" KORVO_BINARY_DIR "/tools/korvo' mount acct '" + second +
                         "' --cache-dir '" + home_ + "/cache'" + Network() + " </dev/null",
                     &out));
  EXPECT_NE(std::string::npos,
            out.find("korvo: cannot use the queue folder '" + home_ +
                     "/cache/journal': another korvo mount is using the cache folder"))
      << out;
  EXPECT_FALSE(Mounted(second));
  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
  mount.reset();
  mount = MountDrive(0);
  ASSERT_TRUE(Mounted(mnt_)) << mount->Err();
  ASSERT_TRUE(WaitSynced());
  EXPECT_EQ((std::vector<std::string>{"full/x", "local/", "local/y", "target.txt"}), Keys());
  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
}

INSTANTIATE_TEST_SUITE_P(Servers, KorvoMountWriteServersTest, ::testing::Values("moto", "s3rver"),
                         [](const auto& info) { return info.param; });

}  // namespace
