// The shared S3 servers themselves, with boto3 (s3_tool.py) as the client:
// the faults our patch of the s3rver fork mends stay mended, and moto and
// the fork agree wherever both are meant to act like S3.

#include "tests/support/s3_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using testing_env::RunS3Tool;
using testing_env::S3Server;

// The keys of the lines s3_tool.py list printed (those of put and copy name
// no size).
std::vector<std::string> ListedKeys(const std::string& out) {
  std::vector<std::string> keys;
  std::istringstream lines(out);
  std::string line;
  const std::string field = "{\"key\": \"";
  while (std::getline(lines, line)) {
    if (line.rfind(field, 0) != 0) continue;
    // The keys used here hold no quote or backslash, so the JSON string is
    // the text up to the next quote.
    const size_t end = line.find('"', field.size());
    if (line.compare(end, 11, "\", \"size\": ") != 0) continue;
    keys.push_back(line.substr(field.size(), end - field.size()));
  }
  return keys;
}

// The (key, upload id) pairs of the lines s3_tool.py initiate and uploads
// printed.
std::vector<std::pair<std::string, std::string>> ListedUploads(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> uploads;
  std::istringstream lines(out);
  std::string line;
  const std::string field = "{\"upload\": \"";
  const std::string id = "\", \"id\": \"";
  while (std::getline(lines, line)) {
    if (line.rfind(field, 0) != 0) continue;
    // The keys used here hold no quote or backslash; upload ids are plain.
    const size_t key_end = line.find(id, field.size());
    const size_t id_end = line.find('"', key_end + id.size());
    if (key_end == std::string::npos || id_end == std::string::npos) continue;
    uploads.emplace_back(line.substr(field.size(), key_end - field.size()),
                         line.substr(key_end + id.size(), id_end - key_end - id.size()));
  }
  return uploads;
}

// Commands for one s3_tool.py run, "--then" between them.
std::vector<std::string> Batch(const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::string> args;
  for (const std::vector<std::string>& command : commands) {
    if (!args.empty()) args.push_back("--then");
    args.insert(args.end(), command.begin(), command.end());
  }
  return args;
}

// The statuses s3_tool.py request commands printed: the lines of three
// digits alone (an S3 answer's body has none).
std::vector<int> Statuses(const std::string& out) {
  std::vector<int> statuses;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() == 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
        std::isdigit(static_cast<unsigned char>(line[1])) &&
        std::isdigit(static_cast<unsigned char>(line[2]))) {
      statuses.push_back(std::atoi(line.c_str()));
    }
  }
  return statuses;
}

class S3ServersTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error;
    bucket_ = testing_env::NewBucket(server(), GetParam() + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(bucket_.empty());
  }

  const S3Server& server() const { return testing_env::SharedS3Server(GetParam()); }
  bool checks_signatures() const { return GetParam() == "s3rver"; }

  std::string bucket_;
};

TEST_P(S3ServersTest, SignedRequestsAreServedAsSent) {
  const std::string list = "/" + bucket_ + "?list-type=2";
  const std::vector<std::string> paths = {
      // A bucket-level path with a trailing slash, and without.
      "/" + bucket_ + "/?list-type=2",
      list,
      // encodeURIComponent leaves these five as they are; SigV4 encodes them.
      list + "&prefix=%21%27%28%29%2A",
      list + "&prefix=a%2F&delimiter=%2F",
  };
  std::vector<std::vector<std::string>> commands = {{"put-bytes", bucket_, "a/b", "1"}};
  for (const std::string& path : paths) commands.push_back({"request", "GET", path});
  std::string out;
  ASSERT_EQ(RunS3Tool(server(), Batch(commands), &out), 0) << out;
  EXPECT_EQ(Statuses(out), std::vector<int>(paths.size(), 200)) << out;
  EXPECT_NE(out.find("<Prefix>a/</Prefix>"), std::string::npos) << "the common prefix: " << out;
}

TEST_P(S3ServersTest, ReservedCharactersInKeysRoundTrip) {
  // "&" came back as "&amp;amp;" from the fork's XML builder; copies of keys
  // with the rest failed with NoSuchKey (the copy source was half-decoded).
  const std::vector<std::string> keys = {
      "a&b", "x+&=;,:@$#?y z", "dir/x+&=;,:@$#?y", "q!'()*", "less<more>&amp;"};
  std::vector<std::vector<std::string>> commands;
  for (const std::string& key : keys) commands.push_back({"put-bytes", bucket_, key, "body of " + key});
  for (const std::string& key : keys) commands.push_back({"copy", bucket_, key, "copy/" + key});
  commands.push_back({"list", bucket_, "q!'()*"});
  commands.push_back({"list", bucket_});
  std::string out;
  ASSERT_EQ(RunS3Tool(server(), Batch(commands), &out), 0) << out;
  const std::vector<std::string> listed = ListedKeys(out);
  std::multiset<std::string> expected(keys.begin(), keys.end());
  expected.insert("q!'()*");  // listed by prefix first
  for (const std::string& key : keys) expected.insert("copy/" + key);
  EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()), expected) << out;

  commands.clear();
  for (const std::string& key : keys) commands.push_back({"head", bucket_, "copy/" + key});
  ASSERT_EQ(RunS3Tool(server(), Batch(commands), &out), 0) << out;
  std::istringstream heads(out);
  for (const std::string& key : keys) {
    std::string line;
    std::getline(heads, line);
    EXPECT_NE(line.find("\"size\": " + std::to_string(("body of " + key).size()) + ","),
              std::string::npos)
        << "copy/" << key << ": " << line;
  }
}

TEST_P(S3ServersTest, CopySourceIfMatch) {
  // MD5 of "hello".
  const std::string etag = "\"5d41402abc4b2a76b9719d911017c592\"";
  std::string out;
  ASSERT_EQ(RunS3Tool(server(), Batch({{"put-bytes", bucket_, "source", "hello"},
                                       {"copy", bucket_, "source", "matching", etag}}),
                      &out),
            0)
      << out;
  if (GetParam() == "moto") return;  // moto ignores the condition
  EXPECT_EQ(RunS3Tool(server(), Batch({{"copy", bucket_, "source", "stale", "\"0123\""},
                                       {"head", bucket_, "stale"}}),
                      &out),
            1);
  EXPECT_EQ(out,
            "{\"error\": \"PreconditionFailed\", \"status\": 412}\n"
            "{\"error\": \"404\", \"status\": 404}\n");
}

TEST_P(S3ServersTest, ListingPagesMissNoKey) {
  // 1,001 keys are two pages of ListObjectsV2. The fork stores "k" as the
  // file "k._S3rver_object" and "k/x" below the folder "k": in file name
  // order the folder comes first and "k" after every "k-NNNNNN", so a walk in
  // that order ended the first page past "k" and the second never saw it.
  constexpr int kDashed = 999;
  std::string out;
  ASSERT_EQ(RunS3Tool(server(), Batch({{"put-many", bucket_, "many/k-", std::to_string(kDashed)},
                                       {"put-bytes", bucket_, "many/k", "plain"},
                                       {"put-bytes", bucket_, "many/k/x", "below"},
                                       {"list", bucket_, "many/"}}),
                      &out),
            0)
      << out.substr(0, 2000);
  std::vector<std::string> expected = {"many/k"};
  for (int i = 0; i < kDashed; ++i) {
    char key[32];
    std::snprintf(key, sizeof(key), "many/k-%06d", i);
    expected.push_back(key);
  }
  expected.push_back("many/k/x");
  const std::vector<std::string> listed = ListedKeys(out);
  ASSERT_EQ(listed.size(), expected.size());
  EXPECT_TRUE(listed == expected) << "not every key, or not in S3 key order";
}

TEST_P(S3ServersTest, UnfinishedUploadsAreListedAndAborted) {
  // The fork answered ListMultipartUploads with 501 NotImplemented and
  // AbortMultipartUpload with 405, so a test could not see an upload left
  // behind.
  std::string out;
  ASSERT_EQ(RunS3Tool(server(),
                      Batch({{"initiate", bucket_, "b/two"},
                             {"initiate", bucket_, "a&one"},
                             {"initiate", bucket_, "b/two"},
                             {"multipart", bucket_, "b/done", "/dev/null", "5"}}),
                      &out),
            0)
      << out;
  std::vector<std::pair<std::string, std::string>> started = ListedUploads(out);
  ASSERT_EQ(started.size(), 3u) << out;
  std::sort(started.begin(), started.end());

  // Every unfinished upload, the completed one not, ordered by key as S3
  // does (moto keeps the order they began in); a prefix picks some; aws
  // (awscli) reads the same listing.
  const bool in_key_order = GetParam() == "s3rver";
  ASSERT_EQ(RunS3Tool(server(), Batch({{"uploads", bucket_}, {"uploads", bucket_, "b/"}}), &out), 0)
      << out;
  std::vector<std::pair<std::string, std::string>> listed = ListedUploads(out);
  ASSERT_EQ(listed.size(), 5u) << out;
  std::vector<std::pair<std::string, std::string>> all(listed.begin(), listed.begin() + 3);
  std::vector<std::pair<std::string, std::string>> below_b(listed.begin() + 3, listed.end());
  EXPECT_TRUE(!in_key_order ||
              std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }))
      << out;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, started);
  std::sort(below_b.begin(), below_b.end());
  EXPECT_EQ(below_b, (std::vector<std::pair<std::string, std::string>>{started[1], started[2]}));
  ASSERT_EQ(testing_env::RunS3Client(server(),
                                     {"aws", "s3api", "list-multipart-uploads", "--bucket", bucket_,
                                      "--query", "Uploads[].Key", "--output", "text"},
                                     &out),
            0)
      << out;
  if (in_key_order) EXPECT_EQ(out, "a&one\tb/two\tb/two\n");
  EXPECT_EQ(out.size(), std::string("a&one\tb/two\tb/two\n").size()) << out;

  // Each is aborted once; then it is no longer there, and the list is empty.
  std::vector<std::vector<std::string>> commands;
  for (const auto& [key, id] : started) commands.push_back({"abort", bucket_, key, id});
  commands.push_back({"abort", bucket_, started[0].first, started[0].second});
  commands.push_back({"uploads", bucket_});
  commands.push_back({"list", bucket_});
  EXPECT_EQ(RunS3Tool(server(), Batch(commands), &out), 1);
  EXPECT_EQ(out.rfind("{\"error\": \"NoSuchUpload\", \"status\": 404}\n", 0), 0u) << out;
  EXPECT_TRUE(ListedUploads(out).empty()) << out;
  EXPECT_EQ(ListedKeys(out), std::vector<std::string>{"b/done"}) << out;
}

TEST_P(S3ServersTest, WrongSecretIsRefused) {
  if (!checks_signatures()) return;  // moto runs without its check
  S3Server wrong = server();
  wrong.secret_key = "KVSECRET-not-the-server-secret";
  std::string out;
  EXPECT_EQ(RunS3Tool(wrong, Batch({{"request", "GET", "/" + bucket_ + "?list-type=2"},
                                    {"put-bytes", bucket_, "k", "v"}}),
                      &out),
            1);
  EXPECT_EQ(out.rfind("403\n", 0), 0u) << out;
  EXPECT_NE(out.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"error\": \"SignatureDoesNotMatch\", \"status\": 403}"),
            std::string::npos)
      << out;
  ASSERT_EQ(RunS3Tool(server(), {"list", bucket_}, &out), 0);
  EXPECT_TRUE(ListedKeys(out).empty()) << "nothing was written: " << out;
}

TEST_P(S3ServersTest, IndependentClientsSeeOneBucket) {
  // The environment S3ClientEnvironment gives serves aws and rclone as is.
  const std::string file = testing_env::MakeTempDir("s3-clients") + "/body.txt";
  testing_env::WriteFile(file, "twelve bytes");
  std::string out;
  ASSERT_EQ(testing_env::RunS3Client(server(), {"aws", "s3", "cp", "--only-show-errors", file,
                                                "s3://" + bucket_ + "/by aws/a&b+c.txt"},
                                     &out),
            0)
      << out;
  ASSERT_EQ(testing_env::RunS3Client(server(), {"rclone", "copyto", "-q", file,
                                                "ks3:" + bucket_ + "/by rclone/d&e+f.txt"},
                                     &out),
            0)
      << out;
  ASSERT_EQ(testing_env::RunS3Client(server(), {"rclone", "lsf", "-R", "--files-only",
                                                "ks3:" + bucket_},
                                     &out),
            0)
      << out;
  EXPECT_EQ(out, "by aws/a&b+c.txt\nby rclone/d&e+f.txt\n");
  ASSERT_EQ(RunS3Tool(server(), {"list", bucket_}, &out), 0) << out;
  EXPECT_EQ(ListedKeys(out), (std::vector<std::string>{"by aws/a&b+c.txt", "by rclone/d&e+f.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, S3ServersTest, ::testing::Values("moto", "s3rver"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
