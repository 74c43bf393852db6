// The korvo program's hash command, run as a separate process and checked
// against the Python reference.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tests/tools/korvo_run.h"

namespace {

using testing_env::Korvo;
using testing_env::KorvoRun;
using testing_env::MakeTempDir;
using testing_env::RunCommand;
using testing_env::WriteFile;

// The order matches the list that the usage message is expected to print in UsageNamesEveryType.
const char* const kTypes[] = {"vt", "yandex", "dropbox", "google", "internal", "onedrive", "s3"};

using Reference = std::map<std::pair<std::string, std::string>, std::string>;

// The reference values of |files| by (type, file), in the library's hex form
// ("internal" hashes print as a generic string, whose hex form keeps letters
// and digits and writes "-" as 2D).
Reference ReferenceValues(const std::vector<std::string>& files) {
  // Each file is wrapped in single quotes for the shell, so a file name must not itself hold a
  // single quote.
  std::string command = "python3 " KORVO_SOURCE_DIR "/tests/core/hash/reference_hashes.py";
  for (const std::string& file : files) command += " '" + file + "'";
  std::string output;
  // This is EXPECT, not ASSERT, so the lines parsed below are still used; a pair the script did
  // not print reads back as an empty string through the map's operator[].
  EXPECT_EQ(0, RunCommand(command, &output));
  Reference values;
  std::istringstream lines(output);
  std::string line;
  // Each line is "TYPE VALUE FILE", split at its first two spaces so that spaces inside the file
  // name survive: "s3 00ff /d/file of 5" gives type "s3", value "00ff" and file "/d/file of 5".
  while (std::getline(lines, line)) {
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    const std::string type = line.substr(0, first);
    std::string value = line.substr(first + 1, second - first - 1);
    if (type == "internal") {
      std::string hex;
      // Only "-" is rewritten, so the internal value "a-b1" becomes "a2Db1", the form the program
      // prints.
      for (char c : value) hex += c == '-' ? std::string("2D") : std::string(1, c);
      value = hex;
    }
    // The key is (type, file), so if a pair is printed twice, the last line wins.
    values[{type, line.substr(second + 1)}] = value;
  }
  return values;
}

TEST(KorvoHashTest, PrintsOneLinePerFileAndReportsUnreadableOnes) {
  const std::string home = MakeTempDir("home");
  const std::string dir = MakeTempDir("files");
  std::vector<std::string> files;
  // The sizes run from an empty file up to 4194305 bytes, so one run covers both empty and
  // multi-megabyte inputs.
  for (size_t size : {0u, 5u, 21u, 300000u, 4194305u}) {
    std::string data(size, '\0');
    // The bytes follow a fixed formula of their index, so the content is the same on every run and
    // differs from byte to byte.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    // The names hold spaces, which tests both the shell quoting of the arguments and the space
    // splitting in ReferenceValues.
    files.push_back(dir + "/file of " + std::to_string(size));
    WriteFile(files.back(), data);
  }
  const std::string missing = dir + "/missing";
  // The reference is computed once for all files; each type then only looks up its own pairs.
  Reference reference = ReferenceValues(files);
  for (const char* type : kTypes) {
    SCOPED_TRACE(type);
    std::string args = std::string("hash --type ") + type;
    std::string expected;
    for (size_t i = 0; i < files.size(); ++i) {
      args += " '" + files[i] + "'";
      // The expected output is one line per readable file, in argument order: the value, two
      // spaces, then the name. The missing file and the folder add no line to standard output.
      expected += reference[std::make_pair(std::string(type), files[i])] + "  " + files[i] + "\n";
      // The other files are still hashed after a missing one and a folder.
      if (i == 1) args += " '" + missing + "' '" + dir + "'";
    }
    const KorvoRun run = Korvo(home, args);
    // The status is 1 rather than 0 because some operands could not be hashed, even though every
    // readable file was printed.
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(expected, run.out);
    // The error text follows the usual strerror wording, after a "korvo: PATH: " prefix.
    EXPECT_NE(std::string::npos, run.err.find("korvo: " + missing + ": No such file or directory"))
        << run.err;
    EXPECT_NE(std::string::npos, run.err.find("korvo: " + dir + ": Is a directory")) << run.err;
  }
}

TEST(KorvoHashTest, DashReadsStandardInput) {
  const std::string home = MakeTempDir("home");
  const std::string file = MakeTempDir("files") + "/input";
  WriteFile(file, std::string(200000, 'q'));
  // The operand "-" makes korvo read standard input, which the shell fills from the file. The
  // printed name is then "-", not the path.
  const KorvoRun run = Korvo(home, "hash --type yandex - < '" + file + "'");
  EXPECT_EQ(0, run.status) << run.err;
  // The reference script takes paths, so the value is looked up under the file that fed standard
  // input.
  Reference reference = ReferenceValues({file});
  const std::string value = reference[{"yandex", file}];
  EXPECT_EQ(value + "  -\n", run.out);
  EXPECT_EQ("", run.err);
}

TEST(KorvoHashTest, UsageErrors) {
  const std::string home = MakeTempDir("home");
  // The cases are: no type and no files, a type without files, an unknown type, a type given
  // without --type, and a misspelled option. All of them fail with status 2 and the usage line.
  for (const char* args : {"hash", "hash --type vt", "hash --type sha3 x", "hash vt x",
                           "hash --kind vt x"}) {
    SCOPED_TRACE(args);
    const KorvoRun run = Korvo(home, args);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find("usage: korvo hash --type TYPE FILE..."));
  }
}

TEST(KorvoHashTest, UsageNamesEveryType) {
  const KorvoRun run = Korvo(MakeTempDir("home"), "hash --type sha3 x");
  EXPECT_EQ(2, run.status);
  // The unknown type is echoed in quotes on its own line, before the list of types.
  EXPECT_NE(std::string::npos, run.err.find("korvo: unknown hash type 'sha3'\n"));
  EXPECT_NE(std::string::npos,
            run.err.find("TYPE: vt, yandex, dropbox, google, internal, onedrive or s3; "
                         "FILE '-' is standard input\n"))
      << run.err;
}

}  // namespace
