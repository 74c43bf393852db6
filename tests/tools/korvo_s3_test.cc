// korvo s3 against the shared S3 servers, cross-checked with boto3, aws
// s3api and rclone listing the same bucket.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"
#include "tests/tools/korvo_run.h"

namespace {

using testing_env::Korvo;
using testing_env::KorvoRun;
using testing_env::S3Server;

// Empty lines are dropped, so "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  // For empty text the result is the empty string, not an error.
  return lines.empty() ? std::string() : lines.back();
}

// The parameter names the S3 server. Each test gets a fresh bucket and home, plus an account
// "acct" at the bucket's top.
class KorvoS3Test : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error;
    // The bucket name joins the server and the test name, so no two tests share a bucket. An empty
    // name stops the test.
    bucket_ = testing_env::NewBucket(
        server(), "ks3-" + GetParam() + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(bucket_.empty());
    home_ = testing_env::MakeTempDir("korvo-s3");
    AddAccount("acct", "");
  }

  const S3Server& server() const { return testing_env::SharedS3Server(GetParam()); }

  // --root is passed only when |root| is non-empty. The secret key goes through a file on standard
  // input, which is wiped after the run.
  void AddAccount(const std::string& name, const std::string& root) {
    const std::string input = testing_env::MakeTempDir("secret-input") + "/line";
    testing_env::WriteFile(input, server().secret_key + "\n");
    const KorvoRun run = Korvo(
        home_, "account add s3 " + name + " --endpoint " + server().endpoint + " --bucket " +
                   bucket_ + " --region " + server().region + " --access-key " +
                   server().access_key + (root.empty() ? "" : " --root '" + root + "'") + " <'" +
                   input + "'");
    testing_env::WriteFile(input, "");
    ASSERT_EQ(0, run.status) << run.err;
  }

  KorvoRun S3(const std::string& args) {
    // Every s3 run goes without a proxy, trusts the server's CA, and gets /dev/null as standard
    // input.
    return Korvo(home_, "s3 " + args + " --proxy-mode none --ca-file '" + server().ca +
                            "' </dev/null");
  }

  // The bucket's keys as aws s3api and rclone see them; both must agree.
  std::vector<std::string> KeysByOthers() {
    std::string aws_out;
    EXPECT_EQ(0, testing_env::RunS3Client(
                     server(),
                     {"aws", "s3api", "list-objects-v2", "--bucket", bucket_, "--query",
                      "Contents[].Key", "--output", "text"},
                     &aws_out));
    std::vector<std::string> aws_keys;
    std::istringstream words(aws_out);
    std::string line;
    // aws prints keys separated by tabs and lines, and prints "None" for a bucket with no objects.
    // Both separators are split, and "None" is dropped.
    while (std::getline(words, line, '\n')) {
      std::istringstream fields(line);
      std::string key;
      while (std::getline(fields, key, '\t')) {
        if (!key.empty() && key != "None") aws_keys.push_back(key);
      }
    }
    std::sort(aws_keys.begin(), aws_keys.end());
    std::string rclone_out;
    EXPECT_EQ(0, testing_env::RunS3Client(
                     server(), {"rclone", "lsf", "-R", "--files-only", "ks3:" + bucket_},
                     &rclone_out));
    std::vector<std::string> rclone_keys = Lines(rclone_out);
    std::sort(rclone_keys.begin(), rclone_keys.end());
    // rclone shows no folder markers: compare the objects that are not.
    std::vector<std::string> aws_files;
    for (const std::string& key : aws_keys) {
      if (key.back() != '/') aws_files.push_back(key);
    }
    EXPECT_EQ(aws_files, rclone_keys);
    return aws_keys;
  }

  std::string bucket_;
  std::string home_;
};

TEST_P(KorvoS3Test, WhatKorvoDoesOthersSee) {
  KorvoRun run = S3("check acct");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("S3 Succeeded", LastLine(run.err));

  // mkdir leaves the marker "docs/new folder/", which shows in the keys below.
  run = S3("mkdir acct 'docs/new folder'");
  ASSERT_EQ(0, run.status) << run.err;
  // The object is put by another tool under a key with "+". After the move, only the marker and
  // the new key remain, so the old key is gone.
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
  // The line starts with the size 5, a tab and "20". It ends with "Z", a tab and the name, which
  // is 9 characters, hence substr(size - 9).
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

TEST_P(KorvoS3Test, WhatOthersDoKorvoSees) {
  const std::string dir = testing_env::MakeTempDir("others");
  testing_env::WriteFile(dir + "/f.txt", "from rclone");
  // Both objects are written by other clients, one under a folder and one at the top.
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
  // The hash is the first field of korvo hash's output, before the space.
  const std::string hex = hash.out.substr(0, hash.out.find(' '));
  // Tree prints the folder line, then size, hash and path for each file. 11 is the length of "from
  // rclone".
  EXPECT_EQ("r/\n11\t" + hex + "\tr/f.txt\n11\t" + hex + "\ttop.txt\n", run.out);
  // The summary is the second-to-last line of standard error, because the last one is the result.
  // 22 bytes is the two 11-byte files.
  EXPECT_EQ("1 folders, 2 files, 22 bytes", Lines(run.err)[Lines(run.err).size() - 2]);

  // With --summary nothing goes to standard output, and the summary stays on standard error.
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

TEST_P(KorvoS3Test, RootPathAndLink) {
  // "--then" chains two puts in one tool run: one object inside the root "base" and one outside
  // it.
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put-bytes", bucket_, "base/in.txt", "x",
                                                 "--then", "put-bytes", bucket_, "out.txt", "y"}));
  AddAccount("rooted", "base");
  KorvoRun run = S3("tree rooted");
  ASSERT_EQ(0, run.status) << run.err;
  // The rooted account sees only base/in.txt, shown relative to its root.
  ASSERT_EQ(1u, Lines(run.out).size());
  EXPECT_NE(std::string::npos, run.out.find("\tin.txt"));
  run = S3("link rooted in.txt");
  if (GetParam() == "moto") {
    ASSERT_EQ(0, run.status) << run.err;
    // The link is the endpoint, bucket and full key, root included.
    EXPECT_EQ("https://" + server().endpoint + "/" + bucket_ + "/base/in.txt\n", run.out);
  } else {
    EXPECT_EQ(1, run.status);  // The fork has no ACLs.
    EXPECT_EQ("S3 Failed", LastLine(run.err));
  }
  // A folder path cannot be linked and ends in "S3 Fatal".
  run = S3("link rooted folder/");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("S3 Fatal", LastLine(run.err));
  // Nothing outside the root is reachable: ".." is refused, whatever verb.
  for (const std::string& args : {"rm rooted ../out.txt", "rm rooted 'x/../../out.txt'",
                                  "mv rooted in.txt ../moved.txt", "link rooted ../out.txt",
                                  "mkdir rooted ../made", "get rooted ../out.txt /dev/null"}) {
    SCOPED_TRACE(args);
    run = S3(args);
    // Each ".." path is refused with status 2 before any request is made.
    EXPECT_EQ(2, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("holds the segment '..'")) << run.err;
  }
  std::string out;
  // A listing by another tool shows that both objects are still there and that nothing named
  // "made" was created.
  ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"list", bucket_}, &out));
  EXPECT_NE(std::string::npos, out.find("\"out.txt\"")) << out;
  EXPECT_NE(std::string::npos, out.find("\"base/in.txt\"")) << out;
  EXPECT_EQ(std::string::npos, out.find("made")) << out;
}

TEST_P(KorvoS3Test, PutAndGetRoundTrip) {
  const std::string dir = testing_env::MakeTempDir("put-get");
  // 12582912 + 333 bytes of a fixed pattern.
  std::string big(12 * 1024 * 1024 + 333, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  testing_env::WriteFile(dir + "/big.bin", big);
  testing_env::WriteFile(dir + "/small.txt", "small file");
  KorvoRun run = S3("put acct '" + dir + "/big.bin' 'data/big.bin'");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("S3 Succeeded", LastLine(run.err));
  // Standard error is a file here, so any '\r' would mean a progress bar was drawn anyway.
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
  // A get of a missing key ends in "S3 Conflict" and leaves the local file as it was.
  run = S3("get acct data/missing.txt '" + dir + "/target.txt'");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("S3 Conflict", LastLine(run.err));
  EXPECT_EQ("kept", testing_env::ReadFile(dir + "/target.txt"));
  // A put of a missing local file fails with status 1.
  run = S3("put acct '" + dir + "/no-such-file' data/x");
  EXPECT_EQ(1, run.status);
}

INSTANTIATE_TEST_SUITE_P(Servers, KorvoS3Test, ::testing::Values("moto", "s3rver"),
                         [](const auto& info) { return info.param; });

// A put killed in the middle of a part, or stopped by SIGINT, resumes in the
// next run from the end of the last completed part: the object is the file,
// and no part but the one cut off is sent twice.
TEST(KorvoS3ResumeTest, KilledAndStoppedPutsResume) {
  const S3Server& server = testing_env::SharedS3Server("moto");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string bucket = testing_env::NewBucket(server, "ks3-resume");
  const std::string home = testing_env::MakeTempDir("korvo-s3-resume");
  const std::string input = testing_env::MakeTempDir("secret-input") + "/line";
  testing_env::WriteFile(input, server.secret_key + "\n");
  KorvoRun run = Korvo(home, "account add s3 acct --endpoint " + server.endpoint + " --bucket " +
                                 bucket + " --region " + server.region + " --access-key " +
                                 server.access_key + " <'" + input + "'");
  ASSERT_EQ(0, run.status) << run.err;
  const std::string dir = testing_env::MakeTempDir("resume-files");
  // 40000000 bytes of a fixed pattern, enough for several parts before either signal.
  std::string bytes(40 * 1000 * 1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  testing_env::WriteFile(dir + "/f.bin", bytes);
  // The journal is named after the account and its identity.
  const std::string journal = "'" + home + "/.local/share/korvo/uploads/'acct.*.json";
  // Standard error is redirected by each use below, so every run keeps its own file.
  const std::string put = "HOME='" + home + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR
                          "/tools/korvo' s3 put acct '" + dir + "/f.bin' f.bin --proxy-mode none "
                          "--ca-file '" + server.ca + "' </dev/null";
  for (const char* signal : {"KILL", "INT"}) {
    SCOPED_TRACE(signal);
    // The logs of this round only.
    std::string out;
    // Clearing the logs means logcat later counts only this round's requests.
    testing_env::RunCommand("rm -rf '" + home + "/.local/share/korvo/logs'", &out);
    // Signalled once the journal shows two completed parts.
    const int status = testing_env::RunCommand(
        put + " 2>'" + dir + "/first.err' & pid=$!; for i in $(seq 3000); do grep -q "
        "'\"number\":2' " + journal + " 2>/dev/null && break; sleep 0.005; done; "
        "kill -" + signal + " $pid; wait $pid",
        &out);
    if (std::string(signal) == "KILL") {
      // 137 is the shell's 128 + 9 for a process killed by SIGKILL.
      EXPECT_EQ(137, status);
    } else {
      EXPECT_EQ(1, status);
      EXPECT_EQ("S3 Stopped", LastLine(testing_env::ReadFile(dir + "/first.err")));
    }
    // The same command again, run to completion, must resume from the journal.
    const int again = testing_env::RunCommand(put + " 2>'" + dir + "/second.err'", &out);
    const std::string err = testing_env::ReadFile(dir + "/second.err");
    ASSERT_EQ(0, again) << err;
    const size_t at = err.find("korvo: resuming at byte ");
    ASSERT_NE(std::string::npos, at) << err;
    // 24 is the length of "korvo: resuming at byte ", and stoull reads the digits up to " of".
    const uint64_t offset = std::stoull(err.substr(at + 24));
    // The offset must be a whole multiple of 5242881 and at least two of them, because the signal
    // came only after part 2 was in the journal.
    EXPECT_EQ(0u, offset % 5242881);
    EXPECT_GE(offset, 2 * 5242881u);
    EXPECT_NE(std::string::npos, err.find(" of 40000000\n"));
    ASSERT_EQ(0, testing_env::RunS3Client(server, {"aws", "s3api", "get-object", "--bucket",
                                                   bucket, "--key", "f.bin",
                                                   dir + "/f.aws"}));
    EXPECT_TRUE(testing_env::ReadFile(dir + "/f.aws") == bytes);
    // Each part went out once, but the one that was cut off.
    std::string log;
    // logcat decodes this round's logs. The pipeline counts the part numbers that appear more than
    // once, and wc prints that count, which stoi reads.
    testing_env::RunCommand("'" KORVO_BINARY_DIR "/tools/korvo' logcat '" + home +
                                "'/.local/share/korvo/logs/*.log | grep -o 'partNumber=[0-9]*' "
                                "| sort | uniq -c | awk '$1 > 1' | wc -l",
                            &log);
    // After KILL at most one part is sent twice; after INT, two are allowed.
    EXPECT_LE(std::stoi(log), std::string(signal) == "KILL" ? 1 : 2);
    // The object is deleted so that the next round uploads from scratch. The status of the
    // deletion is not checked.
    testing_env::RunS3Client(server, {"aws", "s3api", "delete-object", "--bucket", bucket,
                                      "--key", "f.bin"});
  }

  // Stopped again; then the account's name is given to another bucket: its
  // puts never take the first bucket's upload.
  std::string out;
  // The put is stopped after part 1, so a journal entry for "acct" remains when the account is
  // re-added below.
  testing_env::RunCommand(put + " 2>/dev/null & pid=$!; for i in $(seq 3000); do grep -q "
                          "'\"number\":1' " + journal + " 2>/dev/null && break; sleep 0.005; "
                          "done; kill -INT $pid; wait $pid",
                          &out);
  const std::string other = testing_env::NewBucket(server, "ks3-resume-other");
  testing_env::WriteFile(input, server.secret_key + "\n");
  // The same account name is re-added for another bucket.
  run = Korvo(home, "account add s3 acct --endpoint " + server.endpoint + " --bucket " + other +
                        " --region " + server.region + " --access-key " + server.access_key +
                        " <'" + input + "'");
  testing_env::WriteFile(input, "");
  ASSERT_EQ(0, run.status) << run.err;
  ASSERT_EQ(0, testing_env::RunCommand(put + " 2>'" + dir + "/other.err'", &out))
      << testing_env::ReadFile(dir + "/other.err");
  // The put to the other bucket must not report a resume, and its object must be the whole file.
  EXPECT_EQ(std::string::npos,
            testing_env::ReadFile(dir + "/other.err").find("korvo: resuming at byte"));
  ASSERT_EQ(0, testing_env::RunS3Client(server, {"aws", "s3api", "get-object", "--bucket", other,
                                                 "--key", "f.bin", dir + "/f.other"}));
  EXPECT_TRUE(testing_env::ReadFile(dir + "/f.other") == bytes);
}

// A put stopped while it still hashes the file reports the stop, not a read
// failure; the file is only read (hashing a pipe that never ends here).
TEST(KorvoS3StopTest, SigintWhileHashingIsAStop) {
  const S3Server& server = testing_env::SharedS3Server("s3script");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string home = testing_env::MakeTempDir("korvo-s3-hash-stop");
  const std::string input = testing_env::MakeTempDir("secret-input") + "/line";
  testing_env::WriteFile(input, server.secret_key + "\n");
  KorvoRun run = Korvo(home, "account add s3 plain --endpoint " + server.endpoint +
                                 " --bucket plain.korvo --region r --access-key k <'" + input +
                                 "'");
  ASSERT_EQ(0, run.status) << run.err;
  const std::string err = home + "/stop-stderr.txt";
  std::string out;
  // A background loop feeds a FIFO with endless zeros, and it exits once head fails. korvo hashes
  // that FIFO, and SIGINT comes one second later.
  const int status = testing_env::RunCommand(
      "mkfifo '" + home + "/pipe' && (while true; do head -c 65536 /dev/zero || exit; "
      "sleep 0.05; done > '" + home + "/pipe' &) && HOME='" + home +
          "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR "/tools/korvo' s3 put plain '" +
          home + "/pipe' p --proxy-mode none --ca-file '" + server.ca +
          "' </dev/null 2>'" + err + "' & pid=$!; sleep 1; kill -INT $pid; wait $pid",
      &out);
  // The run must end as a stop (status 1, "S3 Stopped"), never as a read error on the file.
  EXPECT_EQ(1, status);
  const std::string text = testing_env::ReadFile(err);
  EXPECT_EQ("S3 Stopped", LastLine(text));
  EXPECT_EQ(std::string::npos, text.find("cannot be read")) << text;
}

TEST(KorvoS3UsageTest, UsageErrorsAndMissingAccounts) {
  const std::string home = testing_env::MakeTempDir("korvo-s3-usage");
  // Each case is a usage error with status 2: a missing verb or operand, an unknown verb, an extra
  // operand, an unknown option, or removing the root "/".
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
  // Each case names the rule it breaks in its error. The bad segment may appear in any operand of
  // any verb.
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

TEST(KorvoS3StopTest, SigtermStopsAStalledListing) {
  const S3Server& server = testing_env::SharedS3Server("s3script");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string home = testing_env::MakeTempDir("korvo-s3-stop");
  const std::string input = testing_env::MakeTempDir("secret-input") + "/line";
  testing_env::WriteFile(input, server.secret_key + "\n");
  KorvoRun run = Korvo(home, "account add s3 stall --endpoint " + server.endpoint +
                                 " --bucket stall.korvo --region r --access-key k <'" + input +
                                 "'");
  ASSERT_EQ(0, run.status) << run.err;
  const std::string err = home + "/stop-stderr.txt";
  std::string out;
  // The listing is expected to be still running after one second. SIGTERM must then end it as a
  // stop, with status 1 and "S3 Stopped".
  const int status = testing_env::RunCommand(
      "HOME='" + home + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" KORVO_BINARY_DIR
      "/tools/korvo' s3 ls stall --proxy-mode none --ca-file '" + server.ca +
          "' </dev/null 2>'" + err + "' & pid=$!; sleep 1; kill -TERM $pid; wait $pid",
      &out);
  EXPECT_EQ(1, status);
  EXPECT_EQ("S3 Stopped", LastLine(testing_env::ReadFile(err)));
}

}  // namespace
