// korvo mount through the kernel (FUSE) against the shared S3 servers: the
// drive is browsed and read with the usual tools, cross-checked with boto3
// and aws s3api. Every mount is undone on every path (also when a test
// fails), and no process is left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"
#include "tests/tools/mount/korvo_mount_fixture.h"
#include "tests/tools/korvo_run.h"

namespace {

using korvo_mount_test::Mount;
using korvo_mount_test::Mounted;
using korvo_mount_test::Shell;
using testing_env::Korvo;
using testing_env::KorvoRun;
using testing_env::S3Server;

using testing_env::RandomBytes;

class KorvoMountServersTest : public korvo_mount_test::MountServersFixture {};

TEST_P(KorvoMountServersTest, BrowseAndRead) {
  const std::string part = RandomBytes(5242880 * 2 + 3, 5);
  testing_env::WriteFile(home_ + "/part.bin", part);
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"multipart", bucket_, "docs/part.bin",
                                                 home_ + "/part.bin", "5242880"}));
  Put("top.txt", "hello drive\n");
  Put("empty", "");
  Put("one", "1");
  Put("docs/a b.txt", "blank");
  Put("docs/+&%.txt", "plus");
  Put("docs/Привет.txt", "cyrillic");
  Put("emptydir/", "");
  // The same name composed and decomposed: two names, as the bucket has them.
  Put("nf/caf\xc3\xa9", "composed");
  Put("nf/cafe\xcc\x81", "decomposed");
  auto mount = StartMount(" --read-only");
  ASSERT_TRUE(Mounted(mnt_));
  EXPECT_NE(std::string::npos, mount->Err().find("korvo: acct mounted at " + mnt_ + "\n"));

  std::string out;
  ASSERT_EQ(0, Shell("LC_ALL=C ls '" + mnt_ + "'", &out));
  EXPECT_EQ("docs\nempty\nemptydir\nnf\none\ntop.txt\n", out);
  ASSERT_EQ(0, Shell("cat '" + mnt_ + "/nf/caf\xc3\xa9' '" + mnt_ + "/nf/cafe\xcc\x81'", &out));
  EXPECT_EQ("composeddecomposed", out);
  ASSERT_EQ(0, Shell("cd '" + mnt_ + "' && find . | LC_ALL=C sort", &out));
  EXPECT_EQ(
      ".\n./docs\n./docs/+&%.txt\n./docs/a b.txt\n./docs/part.bin\n./docs/Привет.txt\n"
      "./empty\n./emptydir\n./nf\n./nf/cafe\xcc\x81\n./nf/caf\xc3\xa9\n./one\n./top.txt\n",
      out);
  ASSERT_EQ(0, Shell("stat -c '%s %a %F %U' '" + mnt_ + "/top.txt' '" + mnt_ + "/docs'", &out));
  EXPECT_EQ("12 644 regular file root\n", out.substr(0, out.find('\n') + 1));
  EXPECT_NE(std::string::npos, out.find(" 755 directory root\n")) << out;
  ASSERT_EQ(0, Shell("LC_ALL=C ls -l '" + mnt_ + "/docs'", &out));
  ASSERT_EQ(0, Shell("cd '" + mnt_ + "/docs' && LC_ALL=C stat -c '%s %n' *", &out));
  EXPECT_EQ("4 +&%.txt\n5 a b.txt\n10485763 part.bin\n8 Привет.txt\n", out);

  ASSERT_EQ(0, Shell("cat '" + mnt_ + "/top.txt' '" + mnt_ + "/one' '" + mnt_ + "/empty' '" + mnt_ +
                         "/docs/a b.txt' '" + mnt_ + "/docs/+&%.txt'",
                     &out));
  EXPECT_EQ("hello drive\n1blankplus", out);
  ASSERT_EQ(0, Shell("cmp '" + mnt_ + "/docs/part.bin' '" + home_ + "/part.bin'", &out)) << out;
  // Ranged reads: around the part boundary and at the end.
  ASSERT_EQ(0, Shell("dd if='" + mnt_ +
                     "/docs/part.bin' bs=4096 skip=1279 count=3 status=none "
                     ">'" +
                     home_ + "/dd.out'"));
  EXPECT_TRUE(testing_env::ReadFile(home_ + "/dd.out") == part.substr(1279 * 4096, 3 * 4096));
  ASSERT_EQ(0, Shell("tail -c 5000 '" + mnt_ + "/docs/part.bin' >'" + home_ + "/tail.out'"));
  EXPECT_TRUE(testing_env::ReadFile(home_ + "/tail.out") == part.substr(part.size() - 5000));
  EXPECT_TRUE(Requests("HEAD", "").empty());

  // Read-only: every change is refused, links too (the kernel answers for
  // a read-only mount; a writable one refuses them as not supported).
  EXPECT_NE(0, Shell("touch '" + mnt_ + "/new'", &out));
  EXPECT_NE(std::string::npos, out.find("Read-only file system")) << out;
  EXPECT_NE(0, Shell("(echo x >> '" + mnt_ + "/top.txt')", &out));
  EXPECT_NE(std::string::npos, out.find("Read-only file system")) << out;
  EXPECT_NE(0, Shell("rm '" + mnt_ + "/top.txt'", &out));
  EXPECT_NE(std::string::npos, out.find("Read-only file system")) << out;
  EXPECT_NE(0, Shell("ln -s top.txt '" + mnt_ + "/link'", &out));
  EXPECT_NE(std::string::npos, out.find("Read-only file system")) << out;
  EXPECT_NE(0, Shell("cat '" + mnt_ + "/missing'", &out));
  EXPECT_NE(std::string::npos, out.find("No such file or directory")) << out;
  ASSERT_EQ(0, Shell("stat -f -c '%S' '" + mnt_ + "'", &out));
  EXPECT_EQ("4096\n", out);

  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
  EXPECT_FALSE(Mounted(mnt_));
  // The secret never reaches the log.
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Drive mounted at"));
  EXPECT_EQ(std::string::npos, log.find(server().secret_key));
  EXPECT_EQ(std::string::npos, log.find("KVSECRET"));
}

// A 1 GiB object, zeros but for a few random blocks, reads whole and in
// ranges far into it, every byte as the object has it.
TEST_P(KorvoMountServersTest, AGibibyteObject) {
  if (GetParam() == "moto") GTEST_SKIP() << "moto takes a minute to store 1 GiB";
  const std::string big = home_ + "/big.bin";
  std::string out;
  ASSERT_EQ(0, Shell("truncate -s 1G '" + big + "' && for at in 0 77 4095 16383; do "
                     "head -c 65536 /dev/urandom | dd of='" + big + "' bs=65536 seek=$at "
                     "conv=notrunc status=none; done", &out)) << out;
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"multipart", bucket_, "big.bin", big,
                                                 "67108864"}));
  auto mount = StartMount();
  ASSERT_TRUE(Mounted(mnt_));
  ASSERT_EQ(0, Shell("stat -c %s '" + mnt_ + "/big.bin'", &out));
  EXPECT_EQ("1073741824\n", out);
  ASSERT_EQ(0, Shell("cmp '" + mnt_ + "/big.bin' '" + big + "'", &out)) << out;
  ASSERT_EQ(0, Shell("dd if='" + mnt_ + "/big.bin' bs=65536 skip=16383 count=1 status=none | "
                     "cmp - '" + big + "' -i 0:1073676288 -n 65536", &out)) << out;
  EXPECT_EQ(0, mount->Unmount()) << mount->Err();
}

// ls -l of a folder of 10,000 keys: the paged listing of that folder and
// nothing else (no HEAD, no GET of an object).
TEST_P(KorvoMountServersTest, TenThousandKeysOneListing) {
  if (GetParam() == "moto") GTEST_SKIP() << "moto takes minutes to store 10,000 keys";
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put-many", bucket_, "many/k", "10000", "3"}));
  auto mount = StartMount(" --dir-cache-time 2");
  std::string out;
  ASSERT_EQ(0, Shell("ls -l '" + mnt_ + "/many' | wc -l", &out));
  EXPECT_EQ("10001\n", out);  // The total line and one per key.
  ASSERT_EQ(0, Shell("stat -c %s '" + mnt_ + "/many/k004321'", &out));
  EXPECT_EQ("3\n", out);
  // The folder's paged listing (ten pages), and no request per entry.
  EXPECT_EQ(10u, Requests("GET", "prefix=many%2F&").size());
  EXPECT_TRUE(Requests("GET", "/" + bucket_ + "/many/").empty());
  EXPECT_TRUE(Requests("HEAD", "").empty());
  // Once the listing is older than the dir cache time, a lookup and an open
  // of a file check it with one request, not with the folder's listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(0, Shell("cat '" + mnt_ + "/many/k000123'", &out));
  EXPECT_EQ("kkk", out);
  EXPECT_EQ(10u, Requests("GET", "prefix=many%2F&").size());
  EXPECT_EQ(1u, Requests("GET", "prefix=many%2Fk000123&").size());
  EXPECT_EQ(1u, Requests("GET", "/many/k000123").size());
  EXPECT_TRUE(Requests("HEAD", "").empty());
  EXPECT_EQ(0, mount->Unmount());
}

// Close-to-open: a file another client changed is read in its new version
// once the listing is older than the dir cache time; a read whose object
// is replaced meanwhile fails with ESTALE and never mixes versions.
TEST_P(KorvoMountServersTest, ChangesByOthers) {
  Put("f.txt", "first version");
  const std::string big1 = RandomBytes(8 << 20, 1);
  const std::string big2 = RandomBytes(8 << 20, 2);
  Put("big.bin", big1);
  auto mount = StartMount(" --dir-cache-time 1");
  std::string out;
  ASSERT_EQ(0, Shell("cat '" + mnt_ + "/f.txt'", &out));
  EXPECT_EQ("first version", out);
  testing_env::WriteFile(home_ + "/second", "the second version, longer");
  ASSERT_EQ(0, testing_env::RunS3Client(server(),
                                        {"aws", "s3api", "put-object", "--bucket", bucket_, "--key",
                                         "f.txt", "--body", home_ + "/second"},
                                        &out));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(0, Shell("cat '" + mnt_ + "/f.txt'", &out));
  EXPECT_EQ("the second version, longer", out);

  const int fd = open((mnt_ + "/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string buffer(65536, '\0');
  ASSERT_EQ(65536, pread(fd, buffer.data(), buffer.size(), 0));
  EXPECT_TRUE(buffer == big1.substr(0, 65536));
  Put("big.bin", big2);
  errno = 0;
  EXPECT_EQ(-1, pread(fd, buffer.data(), buffer.size(), 6 << 20));
  EXPECT_EQ(ESTALE, errno);
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  testing_env::WriteFile(home_ + "/big2", big2);
  ASSERT_EQ(0, Shell("cmp '" + mnt_ + "/big.bin' '" + home_ + "/big2'", &out)) << out;
  EXPECT_EQ(0, mount->Unmount());
}

TEST_P(KorvoMountServersTest, SigtermAndSigintEndCleanly) {
  Put("a.txt", "a");
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto mount = StartMount();
    std::string out;
    ASSERT_EQ(0, Shell("cat '" + mnt_ + "/a.txt'", &out));
    EXPECT_EQ(0, mount->Signal(signal)) << mount->Err();
    EXPECT_FALSE(Mounted(mnt_));
  }
}

// A small cache holds the most recent data only, and reads stay right.
TEST_P(KorvoMountServersTest, SmallCacheEvicts) {
  std::vector<std::string> objects;
  for (int i = 0; i < 3; ++i) {
    objects.push_back(RandomBytes(3 << 20, 20 + i));
    Put("f" + std::to_string(i), objects.back());
    testing_env::WriteFile(home_ + "/f" + std::to_string(i), objects.back());
  }
  const std::string cache = home_ + "/cache";
  auto mount = StartMount(" --cache-size 4M --cache-dir '" + cache + "'");
  std::string out;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::string name = "/f" + std::to_string(i);
      ASSERT_EQ(0, Shell("cmp '" + mnt_ + name + "' '" + home_ + name + "'", &out)) << out;
      ASSERT_EQ(0, Shell("du -sb --apparent-size '" + cache + "/objects' | cut -f1", &out));
      EXPECT_LE(std::stoull(out), 4u << 20);
      Shell("echo 3 > /proc/sys/vm/drop_caches");
    }
  }
  EXPECT_EQ(0, mount->Unmount());
}

TEST_P(KorvoMountServersTest, CannotMount) {
  std::string out;
  KorvoRun run = Korvo(home_, "mount acct '" + home_ + "/nowhere'" + Network());
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("does not exist")) << run.err;
  ASSERT_EQ(0, mkdir((home_ + "/full").c_str(), 0755));
  testing_env::WriteFile(home_ + "/full/file", "x");
  run = Korvo(home_, "mount acct '" + home_ + "/full'" + Network());
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("is not empty")) << run.err;
  run = Korvo(home_, "mount nobody '" + mnt_ + "'" + Network());
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("no account named 'nobody'")) << run.err;
  run = Korvo(home_, "mount acct '" + mnt_ + "' --cache-size 12X" + Network());
  EXPECT_EQ(2, run.status);
  run = Korvo(home_, "mount acct" + Network());
  EXPECT_EQ(2, run.status);
  if (GetParam() == "s3rver") {
    // Keys the server refuses.
    const std::string input = home_ + "/wrong";
    testing_env::WriteFile(input, "wrong-secret\n");
    run = Korvo(home_, "account add s3 bad --endpoint " + server().endpoint + " --bucket " +
                           bucket_ + " --region " + server().region + " --access-key " +
                           server().access_key + " <'" + input + "'");
    ASSERT_EQ(0, run.status) << run.err;
    run = Korvo(home_, "mount bad '" + mnt_ + "'" + Network());
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.err.find("refused")) << run.err;
  }
  EXPECT_FALSE(Mounted(mnt_));
}

// --daemon returns once the drive answers; fusermount3 -u ends it.
TEST_P(KorvoMountServersTest, Daemon) {
  Put("d.txt", "daemon");
  KorvoRun run = Korvo(home_, "mount acct '" + mnt_ + "' --daemon" + Network());
  struct Unmounter {
    std::string mnt;
    ~Unmounter() {
      if (Mounted(mnt)) Shell("fusermount3 -u '" + mnt + "' || fusermount3 -uz '" + mnt + "'");
    }
  } unmounter{mnt_};
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("korvo: acct mounted at " + mnt_)) << run.err;
  std::string out;
  ASSERT_EQ(0, Shell("cat '" + mnt_ + "/d.txt'", &out));
  EXPECT_EQ("daemon", out);
  ASSERT_EQ(0, Shell("fusermount3 -u '" + mnt_ + "'", &out)) << out;
  // The daemon ends.
  for (int i = 0; i < 300; ++i) {
    if (Shell("pgrep -f '[k]orvo mount acct " + mnt_ + "' >/dev/null") != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(0, Shell("pgrep -f '[k]orvo mount acct " + mnt_ + "'"));
}

// A key no tree can hold is left out, named once in the log; the folder
// lists.
TEST_P(KorvoMountServersTest, UnrepresentableKeyBesideNormalOnes) {
  if (GetParam() != "moto") GTEST_SKIP() << "the fork keeps no key with \"//\"";
  Put("ok.txt", "ok");
  Put("bad//key", "x");
  Put("same", "file");
  Put("same/inner", "in");
  auto mount = StartMount();
  std::string out;
  ASSERT_EQ(0, Shell("LC_ALL=C ls -F '" + mnt_ + "'", &out)) << out;
  EXPECT_EQ("bad/\nok.txt\nsame/\n", out);
  ASSERT_EQ(0, Shell("LC_ALL=C ls '" + mnt_ + "/bad'", &out)) << out;
  EXPECT_EQ("", out);
  ASSERT_EQ(0, Shell("LC_ALL=C ls '" + mnt_ + "/same'", &out)) << out;
  EXPECT_EQ("inner\n", out);
  EXPECT_EQ(0, mount->Unmount());
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("the key \"bad//\"")) << log;
  EXPECT_NE(std::string::npos, log.find("Left out of the drive: the key \"same\"")) << log;
}

// A server that stops answering in the middle of a read: the rest of the
// drive still answers, the reader's signal stops its request (the kernel's
// interrupt), and SIGTERM ends the drive while a read still waits.
TEST(KorvoMountStallServersTest, StalledReadBlocksNothingElse) {
  const S3Server& server = testing_env::SharedS3Server("s3script");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string home = testing_env::MakeTempDir("korvo-mount");
  const std::string mnt = home + "/mnt";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  const std::string bucket = "read-stall.m" + std::to_string(getpid());
  ASSERT_EQ(0, testing_env::AddS3Account(home, server, "acct", bucket).status);
  Mount mount(home, mnt, "acct '" + mnt + "' --proxy-mode none --ca-file '" + server.ca + "'");
  ASSERT_TRUE(mount.WaitReady()) << mount.Err();
  std::string out;
  ASSERT_EQ(0, Shell("stat -c %s '" + mnt + "/f'", &out));
  EXPECT_EQ("1000\n", out);

  // A reader killed while its read waits: the read's request is stopped,
  // so the reader ends long before the server's 60 s stall.
  const auto killed_at = std::chrono::steady_clock::now();
  Shell("timeout -s KILL 2 cat '" + mnt + "/f' >/dev/null");
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(30));

  // Another reader waits; meanwhile the drive answers everything else.
  const std::string background = home + "/reader.pid";
  ASSERT_EQ(0, Shell("cat '" + mnt + "/f' >/dev/null 2>'" + home + "/reader.err' & echo $! >'" +
                     background + "'"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(0, Shell("ls -l '" + mnt + "' && stat '" + mnt + "/f' && stat -f '" + mnt + "'", &out))
      << out;
  const auto ended_at = std::chrono::steady_clock::now();
  EXPECT_EQ(0, mount.Signal(SIGTERM)) << mount.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - ended_at, std::chrono::seconds(30));
  EXPECT_FALSE(Mounted(mnt));
  // The waiting reader got an error, not the server's bytes.
  for (int i = 0; i < 500 && Shell("kill -0 $(cat '" + background + "') 2>/dev/null") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(0, Shell("kill -0 $(cat '" + background + "') 2>/dev/null"));
}

INSTANTIATE_TEST_SUITE_P(Servers, KorvoMountServersTest, ::testing::Values("moto", "s3rver"),
                         [](const auto& info) { return info.param; });

}  // namespace
