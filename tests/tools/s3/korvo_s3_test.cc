// korvo s3 against the shared S3 servers, cross-checked with boto3, aws
// s3api and rclone listing the same bucket.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"
#include "tests/tools/korvo_run.h"
#include "tests/tools/s3/korvo_s3_fixture.h"

namespace {

using namespace korvo_s3_test;  // NOLINT: the fixture and its helpers

TEST_P(KorvoS3ServersTest, WhatKorvoDoesOthersSee) {
  KorvoRun run = S3("check acct");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("S3 Succeeded", LastLine(run.err));

  run = S3("mkdir acct 'docs/new folder'");
  ASSERT_EQ(0, run.status) << run.err;
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put-bytes", bucket_, "docs/a+b.txt", "12345"}));
  run = S3("mv acct 'docs/a+b.txt' 'docs/new folder/c d.txt'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ((std::vector<std::string>{"docs/new folder/", "docs/new folder/c d.txt"}),
            KeysByOthers());

  run = S3("ls acct docs");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("new folder/\n", run.out);
  // A folder named like a file is said to be one, and nothing goes.
  run = S3("rm acct 'docs/new folder'");
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("korvo: 'docs/new folder' is a folder")) << run.err;
  EXPECT_EQ("S3 Failed", LastLine(run.err));
  EXPECT_EQ((std::vector<std::string>{"docs/new folder/", "docs/new folder/c d.txt"}),
            KeysByOthers());
  run = S3("ls acct 'docs/new folder'");
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<std::string> ls = Lines(run.out);
  ASSERT_EQ(1u, ls.size());
  EXPECT_EQ(0u, ls[0].rfind("5\t20", 0)) << ls[0];
  EXPECT_EQ("Z\tc d.txt", ls[0].substr(ls[0].size() - 9));

  // A folder that is not empty stays; an empty one goes.
  run = S3("rm acct 'docs/new folder/'");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("S3 Fatal", LastLine(run.err));
  run = S3("rm acct 'docs/new folder/c d.txt'");
  ASSERT_EQ(0, run.status) << run.err;
  run = S3("rm acct 'docs/new folder/'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(KeysByOthers().empty());
}

TEST_P(KorvoS3ServersTest, WhatOthersDoKorvoSees) {
  const std::string dir = testing_env::MakeTempDir("others");
  testing_env::WriteFile(dir + "/f.txt", "from rclone");
  ASSERT_EQ(0, testing_env::RunS3Client(server(), {"rclone", "copyto", dir + "/f.txt",
                                                   "ks3:" + bucket_ + "/r/f.txt"}));
  ASSERT_EQ(0, testing_env::RunS3Client(server(), {"aws", "s3api", "put-object", "--bucket",
                                                   bucket_, "--key", "top.txt", "--body",
                                                   dir + "/f.txt"}));
  KorvoRun run = S3("tree acct");
  ASSERT_EQ(0, run.status) << run.err;
  // The same hash korvo hash prints for the same bytes.
  const KorvoRun hash = Korvo(home_, "hash --type s3 '" + dir + "/f.txt'");
  ASSERT_EQ(0, hash.status);
  const std::string hex = hash.out.substr(0, hash.out.find(' '));
  EXPECT_EQ("r/\n11\t" + hex + "\tr/f.txt\n11\t" + hex + "\ttop.txt\n", run.out);
  EXPECT_EQ("1 folders, 2 files, 22 bytes", Lines(run.err)[Lines(run.err).size() - 2]);

  run = S3("tree acct --summary");
  ASSERT_EQ(0, run.status);
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ("1 folders, 2 files, 22 bytes", Lines(run.err)[Lines(run.err).size() - 2]);

  ASSERT_EQ(0, testing_env::RunS3Client(server(), {"aws", "s3api", "delete-object", "--bucket",
                                                   bucket_, "--key", "top.txt"}));
  run = S3("ls acct");
  ASSERT_EQ(0, run.status);
  EXPECT_EQ("r/\n", run.out);
}

TEST_P(KorvoS3ServersTest, RootPathAndLink) {
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put-bytes", bucket_, "base/in.txt", "x",
                                                 "--then", "put-bytes", bucket_, "out.txt", "y"}));
  AddAccount("rooted", "base");
  KorvoRun run = S3("tree rooted");
  ASSERT_EQ(0, run.status) << run.err;
  ASSERT_EQ(1u, Lines(run.out).size());
  EXPECT_NE(std::string::npos, run.out.find("\tin.txt"));
  run = S3("link rooted in.txt");
  if (GetParam() == "moto") {
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ("https://" + server().endpoint + "/" + bucket_ + "/base/in.txt\n", run.out);
  } else {
    EXPECT_EQ(1, run.status);  // The fork has no ACLs.
    EXPECT_EQ("S3 Failed", LastLine(run.err));
  }
  run = S3("link rooted folder/");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("S3 Fatal", LastLine(run.err));
  // Nothing outside the root is reachable: ".." is refused, whatever verb.
  for (const std::string& args : {"rm rooted ../out.txt", "rm rooted 'x/../../out.txt'",
                                  "mv rooted in.txt ../moved.txt", "link rooted ../out.txt",
                                  "mkdir rooted ../made", "get rooted ../out.txt /dev/null"}) {
    SCOPED_TRACE(args);
    run = S3(args);
    EXPECT_EQ(2, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("holds the segment '..'")) << run.err;
  }
  std::string out;
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_}, &out));
  EXPECT_NE(std::string::npos, out.find("\"out.txt\"")) << out;
  EXPECT_NE(std::string::npos, out.find("\"base/in.txt\"")) << out;
  EXPECT_EQ(std::string::npos, out.find("made")) << out;
}

TEST_P(KorvoS3ServersTest, PutAndGetRoundTrip) {
  const std::string dir = testing_env::MakeTempDir("put-get");
  std::string big(12 * 1024 * 1024 + 333, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  testing_env::WriteFile(dir + "/big.bin", big);
  testing_env::WriteFile(dir + "/small.txt", "small file");
  KorvoRun run = S3("put acct '" + dir + "/big.bin' 'data/big.bin'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("S3 Succeeded", LastLine(run.err));
  EXPECT_EQ(std::string::npos, run.err.find('\r'));  // No progress bar on a pipe.
  run = S3("put acct '" + dir + "/small.txt' 'data/small.txt'");
  ASSERT_EQ(0, run.status) << run.err;

  run = S3("get acct data/big.bin '" + dir + "/big.back'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(testing_env::ReadFile(dir + "/big.back") == big);
  // An independent client reads the same bytes.
  ASSERT_EQ(0, testing_env::RunS3Client(server(), {"aws", "s3api", "get-object", "--bucket",
                                                   bucket_, "--key", "data/big.bin",
                                                   dir + "/big.aws"}));
  EXPECT_TRUE(testing_env::ReadFile(dir + "/big.aws") == big);

  // An existing file is replaced by a good copy, and kept after a failed one.
  testing_env::WriteFile(dir + "/target.txt", "old content");
  run = S3("get acct data/small.txt '" + dir + "/target.txt'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("small file", testing_env::ReadFile(dir + "/target.txt"));
  testing_env::WriteFile(dir + "/target.txt", "kept");
  run = S3("get acct data/missing.txt '" + dir + "/target.txt'");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("S3 Conflict", LastLine(run.err));
  EXPECT_EQ("kept", testing_env::ReadFile(dir + "/target.txt"));
  run = S3("put acct '" + dir + "/no-such-file' data/x");
  EXPECT_EQ(1, run.status);
}

// put and get follow cp: a folder as the target takes the source's name.
// ls of what is no folder is an error with its cause.
TEST_P(KorvoS3ServersTest, FoldersAsTargetsAndListingsOfNoFolder) {
  const std::string dir = testing_env::MakeTempDir("cp-paths");
  testing_env::WriteFile(dir + "/a.txt", "alpha");
  ASSERT_EQ(0, S3("mkdir acct box").status);
  for (const std::string& remote : {"box", "box/", "new/", "/", "plain", "deep/named.txt"}) {
    SCOPED_TRACE(remote);
    const KorvoRun run = S3("put acct '" + dir + "/a.txt' '" + remote + "'");
    EXPECT_EQ(0, run.status) << run.err;
  }
  EXPECT_EQ((std::vector<std::string>{"a.txt", "box/", "box/a.txt", "deep/named.txt",
                                      "new/a.txt", "plain"}),
            KeysByOthers());

  ASSERT_EQ(0, mkdir((dir + "/down").c_str(), 0700));
  KorvoRun run = S3("get acct box/a.txt '" + dir + "/down'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("alpha", testing_env::ReadFile(dir + "/down/a.txt"));
  run = S3("get acct plain '" + dir + "/down/'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("alpha", testing_env::ReadFile(dir + "/down/plain"));
  run = S3("get acct plain '" + dir + "/nowhere/'");
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("korvo: the folder '" + dir + "/nowhere/' does not "
                                            "exist\n")) << run.err;
  EXPECT_EQ("S3 Item missed", LastLine(run.err));

  struct Case {
    const char* path;
    const char* cause;
    const char* result;
  } const kCases[] = {
      {"nothing", "korvo: the folder 'nothing' does not exist", "S3 Item missed"},
      {"box/nothing/", "korvo: the folder 'box/nothing' does not exist", "S3 Item missed"},
      {"plain", "korvo: 'plain' is a file, not a folder", "S3 Conflict"},
      {"box/a.txt", "korvo: 'box/a.txt' is a file, not a folder", "S3 Conflict"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    run = S3(std::string("ls acct '") + c.path + "'");
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_GE(lines.size(), 2u) << run.err;
    EXPECT_EQ(c.cause, lines[lines.size() - 2]);
    EXPECT_EQ(c.result, lines.back());
  }
  // An empty folder is one.
  ASSERT_EQ(0, S3("mkdir acct empty").status);
  run = S3("ls acct empty");
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.out);
}

// ls -h gives sizes as ls -lh does.
TEST_P(KorvoS3ServersTest, LsHumanSizes) {
  const std::string dir = testing_env::MakeTempDir("ls-h");
  struct Case {
    size_t size;
    const char* shown;
  } const kCases[] = {{0, "0"},         {1023, "1023"},  {1024, "1.0K"},
                      {1536, "1.5K"},   {10240, "10K"},  {10241, "11K"},
                      {1048577, "1.1M"}};
  for (const Case& c : kCases) {
    const std::string name = "f" + std::to_string(c.size);
    testing_env::WriteFile(dir + "/" + name, std::string(c.size, 's'));
    ASSERT_EQ(0, S3("put acct '" + dir + "/" + name + "' sizes/").status);
  }
  const KorvoRun run = S3("ls acct sizes -h");
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(std::size(kCases), lines.size()) << run.out;
  for (const Case& c : kCases) {
    const std::string name = "f" + std::to_string(c.size);
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() > name.size() && l.substr(l.size() - name.size() - 1) == "\t" + name;
    });
    ASSERT_NE(lines.end(), line) << name;
    EXPECT_EQ(std::string(c.shown) + "\t", line->substr(0, line->find('\t') + 1)) << name;
  }
  const std::string exact = S3("ls acct sizes").out;
  EXPECT_NE(std::string::npos, exact.find("\n1048577\t")) << exact;
}

// tree shows an object uploaded in parts by its ETag's text, as another
// client reads it; a whole object keeps the form of korvo hash.
TEST_P(KorvoS3ServersTest, TreeShowsAMultipartETagAsItsText) {
  const std::string dir = testing_env::MakeTempDir("tree-etag");
  testing_env::WriteFile(dir + "/parts.bin", std::string(5242881 + 100, 'p'));
  testing_env::WriteFile(dir + "/whole.txt", "whole");
  ASSERT_EQ(0, S3("put acct '" + dir + "/parts.bin' parts.bin").status);
  ASSERT_EQ(0, S3("put acct '" + dir + "/whole.txt' whole.txt").status);
  std::string etag;
  ASSERT_EQ(0, testing_env::RunS3Client(server(),
                                        {"aws", "s3api", "head-object", "--bucket", bucket_,
                                         "--key", "parts.bin", "--query", "ETag", "--output",
                                         "text"},
                                        &etag));
  etag.erase(std::remove_if(etag.begin(), etag.end(),
                            [](char c) { return c == '"' || c == '\n' || c == '\r'; }),
             etag.end());
  // The fork answers a completed upload with an ETag of MD5 form.
  if (GetParam() == "moto") ASSERT_EQ("-2", etag.substr(std::min<size_t>(32, etag.size())));
  // An ETag of MD5 form is an MD5, in the hash's own (upper-case) hex.
  if (etag.find('-') == std::string::npos) {
    std::transform(etag.begin(), etag.end(), etag.begin(), [](char c) { return std::toupper(c); });
  }
  const KorvoRun hash = Korvo(home_, "hash --type s3 '" + dir + "/whole.txt'");
  const KorvoRun run = S3("tree acct");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("5242981\t" + etag + "\tparts.bin\n5\t" + hash.out.substr(0, hash.out.find(' ')) +
                "\twhole.txt\n",
            run.out);
}

INSTANTIATE_TEST_SUITE_P(Servers, KorvoS3ServersTest, ::testing::Values("moto", "s3rver"),
                         [](const auto& info) { return info.param; });

// A put killed in the middle of a part, or stopped by SIGINT, resumes in the
// next run: one part at a time from the end of the last completed part, and
// no part but the one cut off is sent twice; with four in flight, only the
// parts that were not completed are sent, so at most the four cut off go
// twice. Either way the object is the file.
TEST(KorvoS3ResumeServersTest, KilledAndStoppedPutsResume) {
  const S3Server& server = testing_env::SharedS3Server("moto");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string bucket = testing_env::NewBucket(server, "ks3-resume");
  const std::string home = testing_env::MakeTempDir("korvo-s3-resume");
  KorvoRun run = testing_env::AddS3Account(home, server, "acct", bucket);
  ASSERT_EQ(0, run.status) << run.err;
  const std::string dir = testing_env::MakeTempDir("resume-files");
  std::string bytes(40 * 1000 * 1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  testing_env::WriteFile(dir + "/f.bin", bytes);
  // The journal is named after the account and its identity.
  const std::string journal = "'" + home + "/.local/share/korvo/uploads/'acct.*.json";
  const auto put_with = [&](int transfers) {
    return "HOME='" + home +
           "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR "/tools/korvo' s3 put acct '" +
           dir + "/f.bin' f.bin --proxy-mode none --ca-file '" + server.ca + "' --transfers " +
           std::to_string(transfers) + " </dev/null";
  };
  const std::string put = put_with(1);
  struct Round {
    int transfers;
    const char* signal;
  };
  for (const Round& round : {Round{1, "KILL"}, Round{1, "INT"}, Round{4, "KILL"}}) {
    const char* signal = round.signal;
    SCOPED_TRACE(std::string(signal) + " with " + std::to_string(round.transfers));
    const std::string round_put = put_with(round.transfers);
    // The logs of this round only.
    std::string out;
    testing_env::RunCommand("rm -rf '" + home + "/.local/share/korvo/logs'", &out);
    // Signalled once the journal shows two completed parts.
    const int status =
        testing_env::RunCommand(round_put + " 2>'" + dir +
                                    "/first.err' & pid=$!; for i in $(seq 3000); do grep -q "
                                    "'\"number\":2' " +
                                    journal +
                                    " 2>/dev/null && break; sleep 0.005; done; "
                                    "kill -" +
                                    signal + " $pid; wait $pid",
                                &out);
    if (std::string(signal) == "KILL") {
      EXPECT_EQ(137, status);
    } else {
      EXPECT_EQ(1, status);
      EXPECT_EQ("S3 Stopped", LastLine(testing_env::ReadFile(dir + "/first.err")));
    }
    const int again = testing_env::RunCommand(round_put + " 2>'" + dir + "/second.err'", &out);
    const std::string err = testing_env::ReadFile(dir + "/second.err");
    ASSERT_EQ(0, again) << err;
    const size_t at = err.find("korvo: resuming at byte ");
    ASSERT_NE(std::string::npos, at) << err;
    const uint64_t offset = std::stoull(err.substr(at + 24));
    if (round.transfers == 1) {
      EXPECT_EQ(0u, offset % 5242881);
      EXPECT_GE(offset, 2 * 5242881u);
    } else {
      EXPECT_GE(offset, 5242881u);
    }
    // The same in binary units after the exact numbers.
    char human[64];
    std::snprintf(human, sizeof(human), " of 40000000 (%.1f MiB of 38.1 MiB)\n",
                  offset / 1048576.0);
    EXPECT_NE(std::string::npos, err.find(std::to_string(offset) + human)) << err;
    ASSERT_EQ(0, testing_env::RunS3Client(server, {"aws", "s3api", "get-object", "--bucket",
                                                   bucket, "--key", "f.bin",
                                                   dir + "/f.aws"}));
    EXPECT_TRUE(testing_env::ReadFile(dir + "/f.aws") == bytes);
    // Each part went out once, but the one that was cut off.
    std::string log;
    testing_env::RunCommand("'" KORVO_BINARY_DIR "/tools/korvo' logcat '" + home +
                                "'/.local/share/korvo/logs/*.log | grep -o 'partNumber=[0-9]*' "
                                "| sort | uniq -c | awk '$1 > 1' | wc -l",
                            &log);
    EXPECT_LE(std::stoi(log), round.transfers > 1             ? round.transfers
                              : std::string(signal) == "KILL" ? 1
                                                              : 2);
    testing_env::RunS3Client(server, {"aws", "s3api", "delete-object", "--bucket", bucket,
                                      "--key", "f.bin"});
  }

  // Stopped again; then the account's name is given to another bucket: its
  // puts never take the first bucket's upload.
  std::string out;
  testing_env::RunCommand(put + " 2>/dev/null & pid=$!; for i in $(seq 3000); do grep -q "
                          "'\"number\":1' " + journal + " 2>/dev/null && break; sleep 0.005; "
                          "done; kill -INT $pid; wait $pid",
                          &out);
  const std::string other = testing_env::NewBucket(server, "ks3-resume-other");
  run = testing_env::AddS3Account(home, server, "acct", other);
  ASSERT_EQ(0, run.status) << run.err;
  ASSERT_EQ(0, testing_env::RunCommand(put + " 2>'" + dir + "/other.err'", &out))
      << testing_env::ReadFile(dir + "/other.err");
  EXPECT_EQ(std::string::npos,
            testing_env::ReadFile(dir + "/other.err").find("korvo: resuming at byte"));
  ASSERT_EQ(0, testing_env::RunS3Client(server, {"aws", "s3api", "get-object", "--bucket", other,
                                                 "--key", "f.bin", dir + "/f.other"}));
  EXPECT_TRUE(testing_env::ReadFile(dir + "/f.other") == bytes);
}

// An account that goes away takes its interrupted uploads with it: aborted on
// the server, its journal removed. A damaged journal is moved aside, said,
// and the put goes on.
TEST(KorvoS3ResumeServersTest, RemovedAccountsLeaveNoUploads) {
  const S3Server& server = testing_env::SharedS3Server("moto");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string bucket = testing_env::NewBucket(server, "ks3-remove");
  const std::string home = testing_env::MakeTempDir("korvo-s3-remove");
  KorvoRun run = testing_env::AddS3Account(home, server, "acct", bucket);
  ASSERT_EQ(0, run.status) << run.err;
  const std::string dir = testing_env::MakeTempDir("remove-files");
  testing_env::WriteFile(dir + "/f.bin", std::string(3 * 5242881 + 10, 'r'));
  const std::string options = " --proxy-mode none --ca-file '" + server.ca + "' </dev/null";
  const std::string uploads = "'" + home + "/.local/share/korvo/uploads/'";
  // One part at a time: the stop comes while the upload still has parts to
  // send.
  const std::string put = "HOME='" + home +
                          "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR
                          "/tools/korvo' s3 put acct '" +
                          dir + "/f.bin' f.bin --transfers 1" + options;
  // A journal that is not one.
  run = Korvo(home, "s3 put acct '" + dir + "/f.bin' small.bin" + options);
  ASSERT_EQ(0, run.status) << run.err;
  std::string out;
  ASSERT_EQ(0, testing_env::RunCommand("for f in " + uploads + "acct.*.json; do "
                                       "printf 'garbage' > \"$f\"; done",
                                       &out));
  testing_env::RunCommand(put + " 2>'" + dir + "/first.err' & pid=$!; for i in $(seq 3000); do "
                          "grep -q '\"number\":1' " + uploads + "acct.*.json 2>/dev/null && "
                          "break; sleep 0.005; done; kill -INT $pid; wait $pid",
                          &out);
  const std::string first = testing_env::ReadFile(dir + "/first.err");
  EXPECT_NE(std::string::npos, first.find("was damaged; it was moved to '")) << first;
  EXPECT_EQ(0, testing_env::RunCommand("cat " + uploads + "acct.*.json.damaged-*", &out));
  EXPECT_EQ("garbage", out);
  ASSERT_EQ(0, testing_env::RunS3Tool(server, {"uploads", bucket}, &out));
  ASSERT_NE(std::string::npos, out.find("{\"upload\": \"f.bin\"")) << out;

  run = Korvo(home, "account remove acct" + options);
  ASSERT_EQ(0, run.status) << run.err;
  ASSERT_EQ(0, testing_env::RunS3Tool(server, {"uploads", bucket}, &out));
  EXPECT_EQ("", out);
  EXPECT_NE(0, testing_env::RunCommand("ls " + uploads + "acct.*.json", &out)) << out;
}

// A put stopped while it still hashes the file reports the stop, not a read
// failure; the file is only read (hashing a pipe that never ends here).
TEST(KorvoS3StopServersTest, SigintWhileHashingIsAStop) {
  const S3Server& server = testing_env::SharedS3Server("s3script");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string home = testing_env::MakeTempDir("korvo-s3-hash-stop");
  const KorvoRun run = testing_env::AddS3Account(home, server, "plain", "plain.korvo");
  ASSERT_EQ(0, run.status) << run.err;
  const std::string err = home + "/stop-stderr.txt";
  std::string out;
  const int status = testing_env::RunCommand(
      // The writer holds the pipe open from the start, so the hashing never
      // sees its end; it is ended with the test.
      "mkfifo '" + home + "/pipe' && { sh -c 'exec 3<>\"$0\"; while true; do "
      "head -c 65536 /dev/zero >&3; sleep 0.05; done' '" + home + "/pipe' & writer=$!; }; "
      "HOME='" + home + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR
      "/tools/korvo' s3 put plain '" + home + "/pipe' p --proxy-mode none --ca-file '" +
          server.ca + "' </dev/null 2>'" + err + "' & pid=$!; sleep 1; kill -INT $pid; "
          "wait $pid; status=$?; kill $writer; wait $writer; exit $status",
      &out);
  EXPECT_EQ(1, status);
  const std::string text = testing_env::ReadFile(err);
  EXPECT_EQ("S3 Stopped", LastLine(text));
  EXPECT_EQ(std::string::npos, text.find("cannot be read")) << text;
}

TEST(KorvoS3UsageTest, UsageErrorsAndMissingAccounts) {
  const std::string home = testing_env::MakeTempDir("korvo-s3-usage");
  for (const std::string& args : {"s3", "s3 frobnicate acct", "s3 ls", "s3 mv acct only-one",
                                  "s3 mkdir acct", "s3 tree acct extra", "s3 ls acct --bogus",
                                  "s3 rm acct /"}) {
    const KorvoRun run = Korvo(home, args + " </dev/null");
    EXPECT_EQ(2, run.status) << args;
  }
  // Remote paths with "." or ".." segments or empty ones name nothing inside
  // the account's root; a leading "/" is the root itself.
  struct Case {
    const char* args;
    const char* named;
  };
  for (const Case& c : {Case{"s3 rm acct ../../other/precious.txt", "the segment '..'"},
                        Case{"s3 ls acct ..", "the segment '..'"},
                        Case{"s3 mkdir acct a/./b", "the segment '.'"},
                        Case{"s3 mv acct a x/../y", "the segment '..'"},
                        Case{"s3 link acct a//b", "an empty segment"},
                        Case{"s3 get acct //a local", "an empty segment"},
                        Case{"s3 put acct local a/..", "the segment '..'"}}) {
    SCOPED_TRACE(c.args);
    const KorvoRun run = Korvo(home, std::string(c.args) + " </dev/null");
    EXPECT_EQ(2, run.status);
    EXPECT_NE(std::string::npos, run.err.find(c.named)) << run.err;
  }
  // Every run that reaches an account ends with its result.
  const KorvoRun run = Korvo(home, "s3 check nobody </dev/null");
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("no account named 'nobody'"));
  EXPECT_EQ("S3 Failed", LastLine(run.err));
}

TEST(KorvoS3StopServersTest, SigtermStopsAStalledListing) {
  const S3Server& server = testing_env::SharedS3Server("s3script");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string home = testing_env::MakeTempDir("korvo-s3-stop");
  const KorvoRun run = testing_env::AddS3Account(home, server, "stall", "stall.korvo");
  ASSERT_EQ(0, run.status) << run.err;
  const std::string err = home + "/stop-stderr.txt";
  std::string out;
  const int status = testing_env::RunCommand(
      "HOME='" + home + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR
      "/tools/korvo' s3 ls stall --proxy-mode none --ca-file '" + server.ca +
          "' </dev/null 2>'" + err + "' & pid=$!; sleep 1; kill -TERM $pid; wait $pid",
      &out);
  EXPECT_EQ(1, status);
  EXPECT_EQ("S3 Stopped", LastLine(testing_env::ReadFile(err)));
}

}  // namespace

namespace {

// The names in |dir|, sorted, "." and ".." left out.
std::vector<std::string> Names(const std::string& dir) {
  std::string out;
  testing_env::RunCommand("ls -A '" + dir + "'", &out);
  std::vector<std::string> names = Lines(out);
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes of a pattern that differs with |seed|.
std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 7919 + seed) & 0xFF);
  }
  return bytes;
}

// Shell text: runs until korvo ($pid) holds a file open in |dir|, then
// stops korvo (SIGSTOP) and prints "writing" when it still holds one.
std::string StopWhileWritingIn(const std::string& dir) {
  const std::string open = "ls -l /proc/$pid/fd 2>/dev/null | grep -q '" + dir + "/'";
  return "for i in $(seq 5000); do " + open + " && break; sleep 0.002; done; kill -STOP $pid; " +
         open + " && echo writing; ";
}

}  // namespace

// A get killed while it writes leaves nothing in the folder (the file being
// written has no name), and the next get leaves the file alone there.
// The hashing before an upload draws its progress on a terminal, and
// nothing on a pipe.
TEST_P(KorvoS3ServersTest, HashingShowsProgressOnlyOnATerminal) {
  const std::string dir = testing_env::MakeTempDir("hash-progress");
  testing_env::WriteFile(dir + "/f.bin", std::string(3 << 20, 'h'));
  const std::string put = "HOME='" + home_ + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR
                          "/tools/korvo' s3 put acct '" + dir + "/f.bin' f.bin --proxy-mode none "
                          "--ca-file '" + server().ca + "'";
  std::string out;
  ASSERT_EQ(0, testing_env::RunCommand("script -qec \"" + put + "\" /dev/null", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("\rhashing 100%  3.0 MiB / 3.0 MiB")) << out;
  const KorvoRun piped = S3("put acct '" + dir + "/f.bin' g.bin");
  EXPECT_EQ(0, piped.status) << piped.err;
  EXPECT_EQ("S3 Succeeded\n", piped.err);
}

TEST_P(KorvoS3ServersTest, KilledGetLeavesNothingBehind) {
  const std::string source = testing_env::MakeTempDir("killed-get-source") + "/big.bin";
  const std::string big = Pattern(48 * 1024 * 1024 + 11, 1);
  testing_env::WriteFile(source, big);
  ASSERT_EQ(0, testing_env::RunS3Client(server(), {"aws", "s3api", "put-object", "--bucket",
                                                   bucket_, "--key", "big.bin", "--body",
                                                   source}));
  const std::string dir = testing_env::MakeTempDir("killed-get");
  const std::string get = "HOME='" + home_ + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR
                          "/tools/korvo' s3 get acct big.bin '" + dir + "/big.bin' --proxy-mode "
                          "none --ca-file '" + server().ca + "' </dev/null 2>/dev/null";
  std::string out;
  testing_env::RunCommand(get + " & pid=$!; " + StopWhileWritingIn(dir) +
                              "kill -KILL $pid; kill -CONT $pid; wait $pid",
                          &out);
  ASSERT_EQ("writing\n", out) << "korvo was not caught writing";
  EXPECT_EQ(std::vector<std::string>{}, Names(dir));

  const KorvoRun run = S3("get acct big.bin '" + dir + "/big.bin'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(std::vector<std::string>{"big.bin"}, Names(dir));
  EXPECT_TRUE(testing_env::ReadFile(dir + "/big.bin") == big);
}

// A file that the user saves while a get is about to replace it stays as
// the user saved it; the get ends in Conflict.
TEST_P(KorvoS3ServersTest, ASaveDuringAGetStands) {
  const std::string source = testing_env::MakeTempDir("save-get-source") + "/big.bin";
  // Large enough that korvo is caught writing it, even on a fast server.
  testing_env::WriteFile(source, Pattern(48 * 1024 * 1024, 2));
  ASSERT_EQ(0, testing_env::RunS3Client(server(), {"aws", "s3api", "put-object", "--bucket",
                                                   bucket_, "--key", "big.bin", "--body",
                                                   source}));
  const std::string dir = testing_env::MakeTempDir("save-get");
  const std::string target = dir + "/document.bin";
  testing_env::WriteFile(target, "the first version");
  const std::string err = dir + "/../save-get.err";
  const std::string get = "HOME='" + home_ + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR
                          "/tools/korvo' s3 get acct big.bin '" + target + "' --proxy-mode "
                          "none --ca-file '" + server().ca + "' </dev/null 2>'" + err + "'";
  std::string out;
  const int status = testing_env::RunCommand(
      get + " & pid=$!; " + StopWhileWritingIn(dir) + "echo 'saved by the user' >'" + target +
          "'; kill -CONT $pid; wait $pid",
      &out);
  ASSERT_EQ("writing\n", out) << "korvo was not caught writing";
  EXPECT_EQ(1, status);
  EXPECT_EQ("S3 Conflict", LastLine(testing_env::ReadFile(err)));
  const std::string kept = testing_env::ReadFile(target);
  EXPECT_TRUE(kept == "saved by the user\n") << kept.size() << " bytes";
  EXPECT_EQ(std::vector<std::string>{"document.bin"}, Names(dir));
}

// put reads a local file it may not write, and one that others read at the
// same time; when it cannot read one it says why.
TEST_P(KorvoS3ServersTest, PutReadsLocalFilesAsTheyAre) {
  const std::string dir = testing_env::MakeTempDir("put-local");
  const std::string lock = dir + "/lock.py";
  testing_env::WriteFile(lock,
                         "import fcntl, os, struct, sys, time\n"
                         "shared = sys.argv[2] == 'shared'\n"
                         "fd = os.open(sys.argv[1], os.O_RDONLY if shared else os.O_RDWR)\n"
                         "kind = fcntl.F_RDLCK if shared else fcntl.F_WRLCK\n"
                         "fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hhqqi4x', kind, 0, 0, "
                         "0, 0))\n"
                         "print('locked', flush=True)\n"
                         "time.sleep(300)\n");
  // Another process holds |file| under a lock of |kind| while the put runs.
  auto held = [&](const std::string& file, const std::string& kind) {
    return "python3 '" + lock + "' '" + file + "' " + kind + " >'" + file +
           ".mark' & holder=$!; for i in $(seq 2000); do [ -s '" + file +
           ".mark' ] && break; sleep 0.01; done";
  };
  ASSERT_EQ(0, ::mkdir((dir + "/ro").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((dir + "/folder").c_str(), 0755));
  std::string out;
  const bool chattr =
      testing_env::RunCommand("touch '" + dir + "/probe' && chattr +i '" + dir +
                                  "/probe' && chattr -i '" + dir + "/probe'",
                              &out) == 0;
  struct Case {
    const char* name;
    std::string file;
    std::string before;  // Shell lines before the put.
    std::string after;   // And after it.
    bool own_mounts;     // Run in a mount namespace of its own.
    std::string problem;  // What korvo says; empty when the put succeeds.
    std::string last;
  } kCases[] = {
      {"a file on a read-only mount", dir + "/ro/file.bin",
       "mount --bind '" + dir + "/ro' '" + dir + "/ro' && mount -o remount,bind,ro '" + dir +
           "/ro' || exit 99",
       "", true, "", "S3 Succeeded"},
      {"an immutable file", dir + "/immutable.bin",
       chattr ? "chattr +i '" + dir + "/immutable.bin'" : "", "chattr -i '" + dir +
           "/immutable.bin'", false, "", "S3 Succeeded"},
      {"a running program", dir + "/program",
       "'" + dir + "/program' 300 & running=$!; for i in $(seq 2000); do [ \"$(readlink "
       "/proc/$running/exe)\" = '" + dir + "/program' ] && break; sleep 0.01; done",
       "kill $running", false, "", "S3 Succeeded"},
      {"a file another reader holds", dir + "/shared.bin", held(dir + "/shared.bin", "shared"),
       "kill $holder", false, "", "S3 Succeeded"},
      {"a file a writer holds locked", dir + "/locked.bin", held(dir + "/locked.bin", "exclusive"),
       "kill $holder", false, "locked by another program writing it", "S3 Blocked"},
      {"a folder", dir + "/folder", "", "", false, "is a folder", "S3 Conflict"},
      {"a missing file", dir + "/missing.bin", "", "", false, "no such file", "S3 Item missed"},
  };
  int seed = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.before.empty() && std::string(c.name) == "an immutable file") {
      std::printf("chattr +i is not available here: the immutable case is left out\n");
      continue;
    }
    std::string bytes;
    if (std::string(c.name) == "a running program") {
      ASSERT_EQ(0, testing_env::RunCommand("cp \"$(command -v sleep)\" '" + c.file + "'", &out));
      bytes = testing_env::ReadFile(c.file);
    } else if (c.problem.empty() || c.last == "S3 Blocked") {
      bytes = Pattern(300 * 1024 + 7, ++seed);
      testing_env::WriteFile(c.file, bytes);
    }
    const std::string err = dir + "/put.err";
    const std::string script = dir + "/case.sh";
    testing_env::WriteFile(
        script, c.before + "\nHOME='" + home_ + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '"
                    KORVO_BINARY_DIR "/tools/korvo' s3 put acct '" + c.file +
                    "' local.bin --proxy-mode none --ca-file '" + server().ca +
                    "' </dev/null 2>'" + err + "'\nstatus=$?\n" + c.after +
                    "\nexit $status\n");
    const int status = testing_env::RunCommand(
        std::string(c.own_mounts ? "unshare -m sh '" : "sh '") + script + "'", &out);
    ASSERT_NE(99, status) << "the read-only mount could not be made";
    const std::string text = testing_env::ReadFile(err);
    EXPECT_EQ(c.last, LastLine(text)) << text;
    if (!c.problem.empty()) {
      EXPECT_EQ(1, status);
      EXPECT_NE(std::string::npos,
                text.find("korvo: " + c.file + ": cannot be read: " + c.problem + "\n"))
          << text;
      continue;
    }
    EXPECT_EQ(0, status) << text;
    if (status != 0) continue;
    ASSERT_EQ(0, testing_env::RunS3Client(server(), {"aws", "s3api", "get-object", "--bucket",
                                                     bucket_, "--key", "local.bin",
                                                     dir + "/back.bin"}));
    EXPECT_TRUE(testing_env::ReadFile(dir + "/back.bin") == bytes);
  }
}
