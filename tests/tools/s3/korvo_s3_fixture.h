/*
 * Gives each parameterized test a bucket of its own on the shared S3 server named by the test
 * parameter, a fresh temporary home, and an account "acct" with no root on that bucket. SetUp must
 * run first, since every other member uses bucket_ and home_. S3 runs korvo's s3 verbs against
 * that home. KeysByOthers lists the same bucket with aws and rclone so tests can check what korvo
 * did from outside.
 */
#ifndef KORVO_TESTS_TOOLS_S3_KORVO_S3_FIXTURE_H_
#define KORVO_TESTS_TOOLS_S3_KORVO_S3_FIXTURE_H_

// What the tests of `korvo s3` share: an account on a bucket of its own on
// moto or the s3rver fork, the program run against it, and its output's
// lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"
#include "tests/tools/korvo_run.h"

namespace korvo_s3_test {

using testing_env::Korvo;
using testing_env::KorvoRun;
using testing_env::S3Server;

// Empty lines are dropped, so "a\n\nb\n" gives {"a", "b"}, and text with no other lines gives an
// empty vector.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

inline std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return lines.empty() ? std::string() : lines.back();
}

class KorvoS3ServersTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error;
    // The test parameter and the current test's name both go into the bucket name, so each test
    // and server pair gets its own bucket.
    bucket_ = testing_env::NewBucket(
        server(), "ks3-" + GetParam() + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(bucket_.empty());
    home_ = testing_env::MakeTempDir("korvo-s3");
    AddAccount("acct", "");
  }

  const S3Server& server() const { return testing_env::SharedS3Server(GetParam()); }

  void AddAccount(const std::string& name, const std::string& root) {
    const KorvoRun run = testing_env::AddS3Account(home_, server(), name, bucket_,
                                                   root.empty() ? "" : " --root '" + root + "'");
    ASSERT_EQ(0, run.status) << run.err;
  }

  KorvoRun S3(const std::string& args) {
    return Korvo(home_,
                 "s3 " + args + " --proxy-mode none --ca-file '" + server().ca + "' </dev/null");
  }

  // The bucket's keys as aws s3api and rclone see them; both must agree.
  std::vector<std::string> KeysByOthers() {
    std::string aws_out;
    EXPECT_EQ(0, testing_env::RunS3Client(server(),
                                          {"aws", "s3api", "list-objects-v2", "--bucket", bucket_,
                                           "--query", "Contents[].Key", "--output", "text"},
                                          &aws_out));
    std::vector<std::string> aws_keys;
    std::istringstream words(aws_out);
    std::string line;
    while (std::getline(words, line, '\n')) {
      std::istringstream fields(line);
      std::string key;
      while (std::getline(fields, key, '\t')) {
        // Text output puts several keys on one line, separated by tabs. The "None" that aws prints
        // for an empty result is dropped, so an empty bucket gives an empty list.
        if (!key.empty() && key != "None") aws_keys.push_back(key);
      }
    }
    std::sort(aws_keys.begin(), aws_keys.end());
    std::string rclone_out;
    EXPECT_EQ(
        0, testing_env::RunS3Client(
               server(), {"rclone", "lsf", "-R", "--files-only", "ks3:" + bucket_}, &rclone_out));
    std::vector<std::string> rclone_keys = Lines(rclone_out);
    std::sort(rclone_keys.begin(), rclone_keys.end());
    // rclone shows no folder markers: compare the objects that are not.
    std::vector<std::string> aws_files;
    for (const std::string& key : aws_keys) {
      // Keys here are never empty, so back() is defined.
      if (key.back() != '/') aws_files.push_back(key);
    }
    EXPECT_EQ(aws_files, rclone_keys);
    // The folder markers are kept in the returned keys.
    return aws_keys;
  }

  std::string bucket_;
  std::string home_;
};

}  // namespace korvo_s3_test

#endif  // KORVO_TESTS_TOOLS_S3_KORVO_S3_FIXTURE_H_
