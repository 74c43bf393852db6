// korvo s3 with folders (put -r, get -r, rm -r), objects to standard output,
// and the cause a failing run says before its result.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"
#include "tests/tools/korvo_run.h"
#include "tests/tools/s3/korvo_s3_fixture.h"

namespace {

using namespace korvo_s3_test;  // NOLINT: the fixture and its helpers

int Sh(const std::string& command) {
  std::string out;
  return testing_env::RunCommand(command, &out);
}

class KorvoS3FoldersServersTest : public KorvoS3ServersTest {
 protected:
  // Every object of the bucket by key, with its size, as s3_tool lists it.
  std::map<std::string, uint64_t> Objects() {
    std::string out;
    EXPECT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_}, &out));
    std::map<std::string, uint64_t> objects;
    for (const std::string& line : Lines(out)) {
      const size_t key_at = line.find("\"key\": \"") + 8;
      const std::string key = line.substr(key_at, line.find('"', key_at) - key_at);
      const size_t size_at = line.find("\"size\": ") + 8;
      objects[key] = std::stoull(line.substr(size_at));
    }
    return objects;
  }

  // The bytes of |key| as s3_tool reads them.
  std::string ObjectBytes(const std::string& key) {
    const std::string file = home_ + "/object.bin";
    EXPECT_EQ(0, testing_env::RunS3Tool(server(), {"get", bucket_, key, file}));
    return testing_env::ReadFile(file);
  }

  // The lines of standard output, sorted.
  static std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines = Lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The line before the last of standard error: the cause of a failed run.
  static std::string CauseLine(const std::string& err) {
    const std::vector<std::string> lines = Lines(err);
    return lines.size() < 2 ? std::string() : lines[lines.size() - 2];
  }
};

TEST_P(KorvoS3FoldersServersTest, PutGetAndRmOfAFolder) {
  // A tree with a multipart file, an empty folder, names with blanks and
  // "+&%", and what is not a regular file.
  const std::string tree = home_ + "/tree";
  ASSERT_EQ(0, Sh("mkdir -p '" + tree + "/sub dir/deeper' '" + tree +
                  "/empty' && "
                  "printf abc >'" +
                  tree + "/a.txt' && printf 'x+y' >'" + tree +
                  "/sub dir/b +&%.txt' && head -c 17000000 /dev/urandom >'" + tree +
                  "/sub dir/deeper/big.bin' && ln -s a.txt '" + tree + "/link' && mkfifo '" + tree +
                  "/fifo'"));

  KorvoRun run = S3("put -r acct '" + tree + "' up --dry-run");
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<std::string> planned = {
      "put up/a.txt", "put up/empty/", "put up/sub dir/b +&%.txt", "put up/sub dir/deeper/big.bin",
      "skip up/fifo", "skip up/link"};
  EXPECT_EQ(planned, SortedLines(run.out));
  EXPECT_TRUE(Objects().empty()) << "a dry run changes nothing";

  run = S3("put -r acct '" + tree + "' up");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(planned, SortedLines(run.out));
  EXPECT_NE(std::string::npos, run.err.find("3 copied, 2 skipped, 0 failed, 17000006 bytes\n"))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("skipping '" + tree + "/link'")) << run.err;
  EXPECT_EQ("S3 Succeeded", LastLine(run.err));
  const std::map<std::string, uint64_t> expected = {{"up/a.txt", 3},
                                                    {"up/empty/", 0},
                                                    {"up/sub dir/b +&%.txt", 3},
                                                    {"up/sub dir/deeper/big.bin", 17000000}};
  EXPECT_EQ(expected, Objects());
  EXPECT_EQ(testing_env::ReadFile(tree + "/sub dir/deeper/big.bin"),
            ObjectBytes("up/sub dir/deeper/big.bin"));

  // Again: everything is there, the multipart object too (its ETag is the
  // parts' form), so nothing is sent.
  run = S3("put -r acct '" + tree + "' up");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("0 copied, 5 skipped, 0 failed, 0 bytes")) << run.err;

  // Down into a new folder, then again with one file changed locally.
  const std::string back = home_ + "/back";
  run = S3("get -r acct up '" + back + "'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ((std::vector<std::string>{"get up/a.txt", "get up/sub dir/b +&%.txt",
                                      "get up/sub dir/deeper/big.bin"}),
            SortedLines(run.out));
  for (const char* file : {"/a.txt", "/sub dir/b +&%.txt", "/sub dir/deeper/big.bin"}) {
    EXPECT_EQ(testing_env::ReadFile(tree + file), testing_env::ReadFile(back + file)) << file;
  }
  struct stat info = {};
  EXPECT_EQ(0, ::stat((back + "/empty").c_str(), &info)) << "empty folders come too";
  testing_env::WriteFile(back + "/a.txt", "changed");
  run = S3("get -r acct up/ '" + back + "'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ((std::vector<std::string>{"get up/a.txt", "skip up/sub dir/b +&%.txt",
                                      "skip up/sub dir/deeper/big.bin"}),
            SortedLines(run.out));
  EXPECT_EQ("abc", testing_env::ReadFile(back + "/a.txt"));

  // rm -r takes the folder and nothing beside it.
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put-bytes", bucket_, "up-not-below", "k"}));
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put-bytes", bucket_, "other/up/x", "k"}));
  run = S3("rm -r acct up/ --dry-run");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(6u, Objects().size());
  run = S3("rm -r acct up/");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ((std::vector<std::string>{"rm up/", "rm up/a.txt", "rm up/empty/", "rm up/sub dir/",
                                      "rm up/sub dir/b +&%.txt", "rm up/sub dir/deeper/",
                                      "rm up/sub dir/deeper/big.bin"}),
            SortedLines(run.out));
  EXPECT_EQ((std::map<std::string, uint64_t>{{"other/up/x", 1}, {"up-not-below", 1}}), Objects());

  // What is not there is an error, not an empty success; a file is no
  // folder to copy into or out of.
  run = S3("get -r acct nowhere '" + home_ + "/nowhere'");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("korvo: the folder 'nowhere' does not exist", CauseLine(run.err));
  run = S3("put -r acct '" + tree + "' up-not-below");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("korvo: 'up-not-below' is a file, not a folder", CauseLine(run.err));
  EXPECT_EQ(2u, Objects().size());
}

TEST_P(KorvoS3FoldersServersTest, GetToStandardOutput) {
  const std::string file = home_ + "/big.bin";
  // Large enough to come in ranges fetched at once.
  ASSERT_EQ(0, Sh("head -c 20000000 /dev/urandom >'" + file + "'"));
  KorvoRun run = S3("put acct '" + file + "' big.bin");
  ASSERT_EQ(0, run.status) << run.err;
  for (const char* transfers : {"1", "4"}) {
    run = S3(std::string("get acct big.bin - --transfers ") + transfers);
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(run.out == testing_env::ReadFile(file)) << "the object's bytes, exactly";
    EXPECT_EQ("S3 Succeeded", LastLine(run.err));
  }
}

TEST_P(KorvoS3FoldersServersTest, FailuresSayWhy) {
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put-bytes", bucket_, "up/a.txt", "a"}));
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put-bytes", bucket_, "docs/x", "x"}));
  ASSERT_EQ(0, Sh("mkdir -p '" + home_ + "/out/x'"));
  struct Case {
    std::string args;
    std::string cause;
  };
  const Case cases[] = {
      {"get acct nothing.txt '" + home_ + "/n'", "the object 'nothing.txt' does not exist"},
      {"rm acct up/", "the folder 'up/' is not empty"},
      {"get acct docs/x '" + home_ + "/out/'", "'" + home_ + "/out/x' is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const KorvoRun run = S3(c.args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("korvo: " + c.cause, CauseLine(run.err)) << run.err;
    EXPECT_EQ(0u, LastLine(run.err).rfind("S3 ", 0)) << run.err;
  }
  // A bucket that is not there, a port nobody listens on, a
  // server whose certificate is not trusted.
  S3Server closed_port = server();
  closed_port.endpoint = "127.0.0.1:1";
  struct AccountCase {
    const S3Server* at;
    std::string bucket;
    std::string ca;
    std::string cause;
  };
  const std::string ca = " --ca-file '" + server().ca + "'";
  const AccountCase accounts[] = {
      {&server(), "no-such-bucket-here", ca,
       "the bucket 'no-such-bucket-here' does not exist (404 NoSuchBucket)"},
      {&closed_port, bucket_, ca, "connection refused by '127.0.0.1:1'"},
      {&server(), bucket_, "",
       "the server's certificate is not trusted: give --ca-file or --insecure"},
  };
  for (const AccountCase& c : accounts) {
    SCOPED_TRACE(c.cause);
    ASSERT_EQ(0, testing_env::AddS3Account(home_, *c.at, "other", c.bucket).status);
    const KorvoRun run = Korvo(home_, "s3 ls other --proxy-mode none" + c.ca + " </dev/null");
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("korvo: " + c.cause, CauseLine(run.err)) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, KorvoS3FoldersServersTest, ::testing::Values("moto", "s3rver"),
                         [](const auto& info) { return info.param; });

// Answers no real server gives on demand.
TEST(KorvoS3CausesServersTest, ScriptedAnswersSayWhy) {
  const S3Server& server = testing_env::SharedS3Server("s3script");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string home = testing_env::MakeTempDir("korvo-s3-causes");
  struct Case {
    const char* bucket;
    const char* args;
    const char* cause;
  };
  for (const Case& c : {
           Case{"status-501.causes", "link acct a.txt",
                "the server does not support public links (501 NotImplemented)"},
           Case{"status-403.causes", "ls acct", "access denied (403 AccessDenied)"},
           Case{"status-403-signature.causes", "ls acct",
                "access denied (403 SignatureDoesNotMatch): check the secret key"},
           Case{"keyerror-2.causes", "tree acct",
                "the listing stopped at the key 'x//y': an empty segment ('//')"},
           Case{"status-500.causes", "mkdir acct d",
                "the server refused the request (500 InternalError): scripted"},
       }) {
    SCOPED_TRACE(c.bucket);
    ASSERT_EQ(0, testing_env::AddS3Account(home, server, "acct", c.bucket).status);
    const KorvoRun run =
        Korvo(home, std::string("s3 ") + c.args + " --proxy-mode none --ca-file '" + server.ca +
                        "' </dev/null");
    EXPECT_EQ(1, run.status);
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_GE(lines.size(), 2u) << run.err;
    EXPECT_EQ(std::string("korvo: ") + c.cause, lines[lines.size() - 2]) << run.err;
  }
}

// An upload refused in one file of a folder run; a run stopped by SIGINT.
TEST(KorvoS3CausesServersTest, FolderRunsGoOnAfterAFailureAndStopOnSigint) {
  const S3Server& server = testing_env::SharedS3Server("s3script");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string home = testing_env::MakeTempDir("korvo-s3-folder-faults");
  const std::string tree = home + "/tree";
  // Single PUTs succeed there; every part of a multipart upload is refused
  // (403), or never answered.
  ASSERT_EQ(0, Sh("mkdir -p '" + tree + "' && printf 1 >'" + tree +
                  "/a' && head -c 6000000 "
                  "/dev/zero >'" +
                  tree + "/big' && printf 3 >'" + tree + "/c'"));
  ASSERT_EQ(0, testing_env::AddS3Account(home, server, "refusing", "upload-403.folders").status);
  ASSERT_EQ(0, testing_env::AddS3Account(home, server, "stalling", "upload-stall.folders").status);
  const std::string network = " --proxy-mode none --ca-file '" + server.ca + "'";
  KorvoRun run = Korvo(home, "s3 put -r refusing '" + tree + "' up" + network + " </dev/null");
  EXPECT_EQ(1, run.status);
  std::vector<std::string> put = Lines(run.out);
  std::sort(put.begin(), put.end());
  EXPECT_EQ((std::vector<std::string>{"put up/a", "put up/c"}), put);
  EXPECT_NE(std::string::npos, run.err.find("korvo: " + tree + "/big: access denied (403 "))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("2 copied, 0 skipped, 1 failed, 2 bytes\n")) << run.err;
  std::vector<std::string> lines = Lines(run.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("korvo: 1 of 3 failed", lines[lines.size() - 2]);
  EXPECT_EQ("S3 Authorization invalid", lines.back());

  // The big file's part never gets its answer: SIGINT ends the run there,
  // and the file after it is left for the next run (one file at a time).
  const std::string err = home + "/stop.err";
  std::string out;
  const int status =
      testing_env::RunCommand("HOME='" + home +
                                  "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR
                                  "/tools/korvo' s3 put -r stalling '" +
                                  tree + "' up --transfers 1" + network + " </dev/null 2>'" + err +
                                  "' & pid=$!; sleep 3; kill -INT $pid; wait $pid",
                              &out);
  EXPECT_EQ(1, status);
  const std::string text = testing_env::ReadFile(err);
  EXPECT_EQ("put up/a\n", out);
  EXPECT_NE(std::string::npos, text.find("1 copied, 0 skipped, 0 failed, 1 bytes\n")) << text;
  EXPECT_NE(std::string::npos,
            text.find("korvo: stopped; run the same command again to finish the rest\nS3 Stopped"))
      << text;
}

}  // namespace
