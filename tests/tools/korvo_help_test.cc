// korvo's help, version and usage errors: help on standard output with exit
// status 0, a usage error's usage on standard error with exit status 2, and
// "--help" never taken for an operand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings/app_info.h"
#include "tests/support/test_env.h"
#include "tests/tools/korvo_run.h"

namespace {

using testing_env::Korvo;
using testing_env::KorvoRun;
using testing_env::MakeTempDir;

// True when |part| appears anywhere in |text|.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(KorvoHelpTest, TheWholeHelpListsEveryForm) {
  const std::string home = MakeTempDir("help");
  // These are the three spellings of the whole help, and each must print every form below.
  for (const char* args : {"--help", "help", "-h"}) {
    SCOPED_TRACE(args);
    const KorvoRun run = Korvo(home, args);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    // Each entry is one verb's usage form. "--proxy-password P" shows that the shared network
    // options are in the whole help too.
    for (const char* form :
         {"korvo hash --type TYPE FILE...", "korvo logcat FILE...", "korvo http get URL",
          "korvo http put URL FILE", "korvo account add s3 NAME", "korvo account add webdav NAME",
          "korvo account list", "korvo account remove NAME [NETWORK OPTIONS]",
          "korvo s3 check ACCOUNT", "korvo s3 ls ACCOUNT [PATH]", "korvo s3 tree ACCOUNT",
          "korvo s3 mkdir ACCOUNT PATH", "korvo s3 rm ACCOUNT PATH", "korvo s3 mv ACCOUNT OLD NEW",
          "korvo s3 link ACCOUNT PATH", "korvo s3 get ACCOUNT REMOTE LOCAL",
          "korvo s3 put ACCOUNT LOCAL REMOTE", "korvo --version", "--proxy-password P"}) {
      EXPECT_TRUE(Has(run.out, form)) << form << "\n" << run.out;
    }
  }
}

TEST(KorvoHelpTest, CommandAndVerbHelp) {
  const std::string home = MakeTempDir("help");
  struct Case {
    const char* args;
    const char* first_line;  // the usage's first line begins so
    const char* described;   // an option's or the verb's description in it
    const char* absent;      // a form of another verb, not shown
  } const kCases[] = {
      {"hash --help", "usage: korvo hash --type TYPE FILE...", "TYPE: vt, yandex", "logcat"},
      {"hash --type s3 --help", "usage: korvo hash", "layout of sha256sum", "http get"},
      {"logcat --help", "usage: korvo logcat FILE...", "daily log files", "hash --type"},
      {"http --help", "usage: korvo http get URL", "korvo http put URL FILE", "s3 ls"},
      {"http get --help", "usage: korvo http get URL", "--range BEGIN-END", "http put URL"},
      {"http put http://127.0.0.1:9/ --help", "usage: korvo http put URL FILE",
       "--proxy-password P", "http get URL"},
      {"account --help", "usage: korvo account add s3 NAME", "korvo account list", "s3 ls"},
      {"account add --help", "usage: korvo account add s3 NAME", "--access-key ID",
       "account list"},
      {"account remove --help", "usage: korvo account remove NAME [NETWORK OPTIONS]",
       "interrupted uploads", "account add"},
      {"s3 --help", "usage: korvo s3 check ACCOUNT", "korvo s3 put ACCOUNT LOCAL REMOTE",
       "account list"},
      {"s3 ls --help", "usage: korvo s3 ls ACCOUNT [PATH]", "--ca-file PEM", "s3 tree"},
      {"s3 tree --help", "usage: korvo s3 tree ACCOUNT [--summary]", "print only the summary",
       "s3 ls"},
      {"s3 put --help", "usage: korvo s3 put ACCOUNT LOCAL REMOTE", "S3 <result>", "s3 get"},
      {"s3 get acct --help remote local", "usage: korvo s3 get ACCOUNT REMOTE LOCAL",
       "--insecure", "s3 put"},
      {"help s3 put", "usage: korvo s3 put ACCOUNT LOCAL REMOTE", "--proxy-mode", "s3 get"},
      {"help account", "usage: korvo account add s3 NAME", "account remove", "s3 ls"},
      {"mount --help", "usage: korvo mount ACCOUNT MOUNTPOINT [--cache-dir DIR]",
       "--dir-cache-time SECONDS", "s3 ls"},
  };
  // Each case checks that the help starts with the verb's own usage, includes the described text,
  // and leaves out another verb's form. "--help" may stand after options, after an operand, or
  // between operands, as in "s3 get acct --help remote local".
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    // Standard input is /dev/null, so any read korvo tries ends at once instead of waiting on the
    // terminal.
    const KorvoRun run = Korvo(home, std::string(c.args) + " </dev/null");
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    // find must return 0, so the usage has to open the output and not merely appear somewhere in
    // it.
    EXPECT_EQ(0u, run.out.find(c.first_line)) << run.out;
    EXPECT_TRUE(Has(run.out, c.described)) << run.out;
    EXPECT_FALSE(Has(run.out, c.absent)) << run.out;
  }
}

TEST(KorvoHelpTest, VersionIsTheLibrarys) {
  const KorvoRun run = Korvo(MakeTempDir("help"), "--version");
  EXPECT_EQ(0, run.status);
  // The whole of standard output is compared, so it must be exactly "korvo ", the library's
  // version, and one newline.
  EXPECT_EQ(std::string("korvo ") + AppInfo::Version() + "\n", run.out);
  EXPECT_EQ("", run.err);
}

// "--help" is no account name, path or file name: it asks for help and the
// run does nothing else.
TEST(KorvoHelpTest, HelpIsNeverAnOperand) {
  const std::string home = MakeTempDir("help");
  const std::string input = MakeTempDir("secret-input") + "/line";
  testing_env::WriteFile(input, "KVSECRET-help\n");
  const std::string add =
      "account add s3 keep --endpoint 127.0.0.1:9 --bucket b --region r --access-key k";
  // The account "keep" exists before the loop, so a removal that wrongly ran would show in the
  // listing below.
  ASSERT_EQ(0, Korvo(home, add + " <'" + input + "'").status);
  // add.substr(19) drops "account add s3 keep", which is 19 characters, so the third case puts
  // "--help" where the name goes. The fourth case gives "--help" as the value of --bucket.
  for (const std::string& args : std::vector<std::string>{
           "account remove keep --help", "account remove --help",
           "account add s3 --help" + add.substr(19),
           "account add s3 other --endpoint 127.0.0.1:9 --bucket --help --region r --access-key k"}) {
    SCOPED_TRACE(args);
    const KorvoRun run = Korvo(home, args + " <'" + input + "'");
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(0u, run.out.find("usage: korvo account")) << run.out;
  }
  // The listing is tab-separated name, type and endpoint/bucket. Exactly this one line means
  // "keep" survived and "other" was never added.
  EXPECT_EQ("keep\ts3\t127.0.0.1:9/b\n", Korvo(home, "account list").out);
  // No file named --help is written, read or hashed; no request is made.
  for (const char* args :
       {"s3 get keep remote --help", "s3 put keep --help remote", "s3 ls keep --help",
        "http get http://127.0.0.1:9/ -o --help", "hash --type s3 --help",
        "logcat --help"}) {
    SCOPED_TRACE(args);
    // Each of these runs would touch a file or the network if "--help" were taken as an operand.
    const KorvoRun run = Korvo(home, std::string(args) + " </dev/null");
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(0u, run.out.find("usage: korvo")) << run.out;
    // Result lines start with "S3 " or "HTTP ", so their absence means no request was reported.
    EXPECT_FALSE(Has(run.err, "S3 ")) << run.err;
    EXPECT_FALSE(Has(run.err, "HTTP ")) << run.err;
  }
}

TEST(KorvoHelpTest, UsageErrorsShowTheUsageOnStandardError) {
  const std::string home = MakeTempDir("help");
  struct Case {
    const char* args;
    const char* first_usage_line;
    const char* absent;
  } const kCases[] = {
      {"", "usage: korvo hash", ""},
      {"frobnicate", "usage: korvo hash", ""},
      {"help frobnicate", "usage: korvo hash", ""},
      {"help s3 frobnicate", "usage: korvo s3 check", "account list"},
      {"s3 put acct", "usage: korvo s3 put ACCOUNT LOCAL REMOTE", "s3 get"},
      {"s3 ls acct --bogus", "usage: korvo s3 ls ACCOUNT", "s3 put"},
      {"account remove", "usage: korvo account remove NAME", "account list"},
      {"http get", "usage: korvo http get URL", "http put"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    // Standard input is /dev/null here too, so a case that reads a password cannot block.
    const KorvoRun run = Korvo(home, std::string(c.args) + " </dev/null");
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_TRUE(Has(run.err, c.first_usage_line)) << run.err;
    // An empty |absent| skips the check, since every text contains the empty string.
    if (*c.absent != '\0') {
      EXPECT_FALSE(Has(run.err, c.absent)) << run.err;
    }
  }
}

}  // namespace
