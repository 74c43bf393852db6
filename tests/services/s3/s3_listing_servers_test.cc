// The S3 file system against real S3 servers (moto and the patched s3rver
// fork), with boto3, aws and rclone as independent clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash/hash_calculator.h"
#include "core/tree/file_tree.h"
#include "tests/services/s3/s3_test_support.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

namespace {

using FS = FileSystem;
using testing_env::RunS3Tool;
using testing_env::S3FileSystemOn;
using testing_env::S3Server;

// Every item of a tree, "path/" for folders, "path size" for files.
void Walk(const FolderNode* folder, const std::string& at, std::vector<std::string>* out) {
  // Folders come first, each followed by its contents, then files; for a folder "a" holding a
  // 5-byte "b.txt" this adds "a/" and "a/b.txt 5". Items sorts the result, so the order of
  // iteration never matters.
  for (const FolderNode* child : folder->IterFolders()) {
    const std::string path = at + std::string(child->GetName());
    out->push_back(path + "/");
    Walk(child, path + "/", out);
  }
  for (const FileNode* file : folder->IterFiles()) {
    out->push_back(at + std::string(file->GetName()) + " " + std::to_string(file->GetSize()));
  }
}

std::vector<std::string> Items(const FolderNode* root) {
  std::vector<std::string> items;
  Walk(root, "", &items);
  std::sort(items.begin(), items.end());
  return items;
}

// The keys s3_tool.py list printed, sorted.
std::vector<std::string> KeysOf(const std::string& out) {
  // Only lines starting with the key field are read; the key is the JSON string that follows it.
  std::vector<std::string> keys;
  std::istringstream lines(out);
  std::string line;
  const std::string field = "{\"key\": ";
  while (std::getline(lines, line)) {
    if (line.rfind(field, 0) != 0) continue;
    // JSON string with \uXXXX escapes for non-ASCII: decode the few escapes
    // used here.
    std::string key;
    // The + 1 skips the string's opening quote; the loop ends at the first quote not escaped by a
    // backslash.
    size_t i = field.size() + 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char e = line[++i];
        if (e == 'u') {
          const unsigned code = std::stoul(line.substr(i + 1, 4), nullptr, 16);
          i += 4;
          if (code < 0x80) {
            key += static_cast<char>(code);
          } else if (code < 0x800) {
            key += static_cast<char>(0xC0 | (code >> 6));
            key += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            key += static_cast<char>(0xE0 | (code >> 12));
            key += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            key += static_cast<char>(0x80 | (code & 0x3F));
          }
        } else {
          key += e;
        }
      } else {
        key += line[i];
      }
    }
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string Md5Hex(const std::string& bytes) {
  // The S3 hash calculator is fed the bytes, and only the MD5 half of its result is used, as hex
  // to compare with listed hashes.
  auto calculator = SomeHash::CreateCalculator(SomeHash::S3);
  calculator->Begin();
  calculator->Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return calculator->Finish().GetHashS3().md5.ToHexString();
}

class S3ListingServersTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error;
    // The bucket is named after the server and the test, so the two servers' runs of one test
    // never share a bucket.
    bucket_ = testing_env::NewBucket(
        server(), GetParam() + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(bucket_.empty());
    dir_ = testing_env::MakeTempDir("s3list");
  }

  const S3Server& server() const { return testing_env::SharedS3Server(GetParam()); }

  // Puts |bytes| at |key| with boto3.
  void Put(const std::string& key, const std::string& bytes) {
    ASSERT_EQ(0, RunS3Tool(server(), {"put-bytes", bucket_, key, bytes})) << key;
  }
  std::vector<std::string> ListedByBoto(const std::string& prefix = std::string()) {
    std::string out;
    // The listing is optionally limited to a prefix; KeysOf returns the keys sorted.
    std::vector<std::string> args = {"list", bucket_};
    if (!prefix.empty()) args.push_back(prefix);
    EXPECT_EQ(0, RunS3Tool(server(), args, &out));
    return KeysOf(out);
  }

  std::string bucket_;
  std::string dir_;
};

TEST_P(S3ListingServersTest, MarkersAndImpliedFoldersMakeTheTree) {
  // "--then" chains several uploads into one run of the tool. "a/" is an empty marker, while "c/"
  // and "c/d/" exist only as parts of a longer key.
  ASSERT_EQ(0, RunS3Tool(server(), {"put-bytes", bucket_, "a/", "", "--then", "put-bytes",
                                    bucket_, "a/b.txt", "hello", "--then", "put-bytes", bucket_,
                                    "c/d/e.txt", "twelve bytes"}));
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  auto root = FolderNode::MakeRoot();
  // files and folders start at 7 so the 0s show that GetFullTree writes them.
  uint64_t files = 7, folders = 7;
  ASSERT_EQ(FS::Succeeded, fs->GetFullTree(root.get(), &files, &folders));
  EXPECT_EQ(0u, files);
  EXPECT_EQ(0u, folders);
  EXPECT_EQ((std::vector<std::string>{"a/", "a/b.txt 5", "c/", "c/d/", "c/d/e.txt 12"}),
            Items(root.get()));
  // A plain object's hash is its MD5.
  const FileNode* b = root->GetFileAtPath("a/b.txt", false);
  ASSERT_NE(nullptr, b);
  // The file's hash is compared with the MD5 computed locally from the same bytes.
  EXPECT_EQ(Md5Hex("hello"), b->GetHash().GetHashS3().md5.ToHexString());
  EXPECT_TRUE(b->GetHash().GetHashS3().etag.empty());
  // A lower bound in seconds since the epoch, just showing that a real modification time was set.
  EXPECT_GT(b->GetTime(), 1600000000u);

  // One level at a time: the marker a/ is not a file of a.
  RemoteFileSystem::FolderListing top, a, c;
  ASSERT_EQ(FS::Succeeded, fs->GetFolderListing("", &top));
  // Both the marker folder and the implied ones list as folders of the root.
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), top.folders);
  EXPECT_TRUE(top.files.empty());
  ASSERT_EQ(FS::Succeeded, fs->GetFolderListing("a", &a));
  // The marker "a/" does not appear as a file of "a"; only b.txt does.
  ASSERT_EQ(1u, a.files.size());
  EXPECT_EQ("b.txt", a.files[0].first);
  EXPECT_EQ(5u, a.files[0].second.size);
  EXPECT_TRUE(a.folders.empty());
  ASSERT_EQ(FS::Succeeded, fs->GetFolderListing("c", &c));
  EXPECT_EQ(std::vector<std::string>{"d"}, c.folders);
  EXPECT_EQ(FS::Succeeded, fs->CheckConnection());
}

TEST_P(S3ListingServersTest, ThreePagesLoseNoKey) {
  // 2500 keys are more than the 1000 asked for per page, so the tree takes three pages.
  ASSERT_EQ(0, RunS3Tool(server(), {"put-many", bucket_, "k/", "2500"}));
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  auto root = FolderNode::MakeRoot();
  uint64_t files = 0, folders = 0;
  ASSERT_EQ(FS::Succeeded, fs->GetFullTree(root.get(), &files, &folders));
  const FolderNode* k = root->GetFolderAtPath("k", false);
  ASSERT_NE(nullptr, k);
  ASSERT_EQ(2500u, k->FileCount());
  size_t index = 0;
  // The names are zero-padded to six digits, so name order is number order; each one in turn must
  // match, which shows that no key was lost or repeated at a page border.
  for (const FileNode* file : k->IterFiles()) {
    char expected[16];
    std::snprintf(expected, sizeof(expected), "%06zu", index++);
    ASSERT_EQ(expected, std::string(file->GetName()));
  }
  RemoteFileSystem::FolderListing listing;
  ASSERT_EQ(FS::Succeeded, fs->GetFolderListing("k", &listing));
  EXPECT_EQ(2500u, listing.files.size());
}

// Keys no local disk or URL takes as they are: listed under their local
// names, renamed and deleted by them, seen by boto3 under the remote ones.
TEST_P(S3ListingServersTest, SpecialKeysListRenameAndDelete) {
  // The two keys look alike but differ in bytes, so both must survive as separate items.
  const std::string nfc = "caf\xC3\xA9";    // café, composed
  const std::string nfd = "cafe\xCC\x81";   // café, decomposed
  const std::vector<std::string> keys = {
      "sp ace.txt", "plus+and&percent%25.txt", "tilde~eq=.txt", "\xD0\xBF\xD1\x80\xD0\xB8.txt",
      nfc, nfd, "q?st*r:colon.txt", "dir with space/x"};
  std::vector<std::string> batch;
  for (const std::string& key : keys) {
    if (!batch.empty()) batch.push_back("--then");
    // Each body is "v:" plus the key, so the sizes tell the items apart.
    batch.insert(batch.end(), {"put-bytes", bucket_, key, "v:" + key});
  }
  ASSERT_EQ(0, RunS3Tool(server(), batch));

  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  auto root = FolderNode::MakeRoot();
  uint64_t files = 0, folders = 0;
  ASSERT_EQ(FS::Succeeded, fs->GetFullTree(root.get(), &files, &folders));
  // What the disk cannot store arrives as the local stubs, reversibly.
  std::string local_colon = "q?st*r:colon.txt";
  // The colon key cannot be stored on disk as it is: it gets a different local name, and mapping
  // that name back gives the key again.
  fs->UnmapPathToLocal(&local_colon);
  EXPECT_NE("q?st*r:colon.txt", local_colon);
  std::string back = local_colon;
  fs->MapPathToRemote(&back);
  EXPECT_EQ("q?st*r:colon.txt", back);
  // Every key, mapped to its local name, is found in the tree with the size of its own body.
  for (const std::string& key : keys) {
    std::string local = key;
    fs->UnmapPathToLocal(&local);
    const FileNode* node = root->GetFileAtPath(local, false);
    ASSERT_NE(nullptr, node) << key;
    EXPECT_EQ(("v:" + key).size(), node->GetSize()) << key;
  }

  // Rename each by its local name; the copy carries the ETag condition.
  for (const std::string& key : {std::string("plus+and&percent%25.txt"), nfd, local_colon,
                                 std::string("dir with space/x")}) {
    std::string local = key == local_colon ? local_colon : key;
    const FileNode* node = root->GetFileAtPath(local, false);
    ASSERT_NE(nullptr, node) << key;
    FS::OverwriteControl control;
    // The rename target is a local name too; boto3 below sees the remote forms, e.g.
    // "q?st*r:colon.txt renamed".
    ASSERT_EQ(FS::Succeeded, fs->RenameFileImpl(*node, control, local, control,
                                                 local + " renamed", nullptr))
        << key;
  }
  std::vector<std::string> expected = {"sp ace.txt", "plus+and&percent%25.txt renamed",
                                       "tilde~eq=.txt", "\xD0\xBF\xD1\x80\xD0\xB8.txt", nfc,
                                       nfd + " renamed", "q?st*r:colon.txt renamed",
                                       "dir with space/x renamed"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, ListedByBoto());

  // Delete by local names.
  FS::OverwriteControl control;
  EXPECT_EQ(FS::Succeeded, fs->DeleteFileImpl(control, local_colon + " renamed"));
  // Deleting the composed key leaves the decomposed one, renamed above, untouched.
  EXPECT_EQ(FS::Succeeded, fs->DeleteFileImpl(control, nfc));
  EXPECT_EQ(FS::Succeeded, fs->DeleteFileImpl(control, "tilde~eq=.txt"));
  const std::vector<std::string> left = ListedByBoto();
  EXPECT_EQ(0, std::count(left.begin(), left.end(), nfc));
  EXPECT_EQ(1, std::count(left.begin(), left.end(), nfd + " renamed"));
  EXPECT_EQ(0, std::count(left.begin(), left.end(), "q?st*r:colon.txt renamed"));
  // Three of the eight keys are deleted, leaving five.
  EXPECT_EQ(5u, left.size());
}

TEST_P(S3ListingServersTest, FolderCreateAndDelete) {
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  FS::FolderProperties props;
  // Creating "x/y" makes only the marker "x/y/"; "x" exists only as part of that key.
  ASSERT_EQ(FS::Succeeded, fs->CreateFolderImpl("x/y", &props));
  EXPECT_EQ(std::vector<std::string>{"x/y/"}, ListedByBoto());
  auto root = FolderNode::MakeRoot();
  uint64_t files = 0, folders = 0;
  ASSERT_EQ(FS::Succeeded, fs->GetFullTree(root.get(), &files, &folders));
  // The full tree still shows "x/", implied by the marker's key.
  EXPECT_EQ((std::vector<std::string>{"x/", "x/y/"}), Items(root.get()));
  const FolderNode* y = root->GetFolderAtPath("x/y", false);
  ASSERT_NE(nullptr, y);
  // Deleting the folder removes its marker, which leaves the bucket empty.
  EXPECT_EQ(FS::Succeeded, fs->DeleteFolderImpl(*y, "x/y"));
  EXPECT_TRUE(ListedByBoto().empty());
}

// One file's properties, from a listing of its folder; what is not a file
// there is missing.
TEST_P(S3ListingServersTest, OneFilesPropertiesFromItsFolder) {
  ASSERT_EQ(0, RunS3Tool(server(), {"put-bytes", bucket_, "top.txt", "abc", "--then",
                                    "put-bytes", bucket_, "d/f.txt", "hello", "--then",
                                    "put-bytes", bucket_, "d/g/h.txt", "x"}));
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  struct Found {
    const char* path;
    uint64_t size;
    const char* bytes;
  };
  // Paths with and without a leading "/" name the same file; each file's props come from a listing
  // of its folder.
  for (const Found& f : {Found{"d/f.txt", 5, "hello"}, Found{"/d/f.txt", 5, "hello"},
                         Found{"top.txt", 3, "abc"}, Found{"d/g/h.txt", 1, "x"}}) {
    SCOPED_TRACE(f.path);
    auto props = fs->ReadFilePropsImpl(f.path);
    ASSERT_TRUE(props.HasValue()) << props.GetError();
    EXPECT_EQ(f.size, props.GetValue().size);
    EXPECT_EQ(Md5Hex(f.bytes), props.GetValue().hash.GetHashS3().md5.ToHexString());
    EXPECT_GT(props.GetValue().time, 1600000000u);
  }
  // A missing file, a folder, a file in a missing folder and a top-level folder all give
  // ItemMissed, since none is a file in its folder's listing.
  for (const char* missing : {"d/none.txt", "d/g", "nowhere/f.txt", "d"}) {
    SCOPED_TRACE(missing);
    testing_env::LogWatch log;
    auto props = fs->ReadFilePropsImpl(missing);
    ASSERT_FALSE(props.HasValue());
    EXPECT_EQ(FS::ItemMissed, props.GetError());
    EXPECT_TRUE(log.Contains("No file \"" + std::string(missing) + "\" in its folder's listing."))
        << log.Text();
  }
}

// The account's root path goes in front of every key the file system
// sends, and off every key it lists.
TEST_P(S3ListingServersTest, RootPathAppliesToEveryObject) {
  ASSERT_EQ(0, RunS3Tool(server(), {"put-bytes", bucket_, "outside.txt", "o", "--then",
                                    "put-bytes", bucket_, "base/dir/in.txt", "inside", "--then",
                                    "put-bytes", bucket_, "base/dir/sub/deep.txt", "d"}));
  // The last argument is the account's root path; keys outside it, such as outside.txt, must not
  // appear.
  S3FileSystemOn fs(server(), bucket_, "/base/dir/");
  ASSERT_TRUE(fs.connected());
  auto root = FolderNode::MakeRoot();
  uint64_t files = 0, folders = 0;
  ASSERT_EQ(FS::Succeeded, fs->GetFullTree(root.get(), &files, &folders));
  EXPECT_EQ((std::vector<std::string>{"in.txt 6", "sub/", "sub/deep.txt 1"}), Items(root.get()));
  RemoteFileSystem::FolderListing top;
  ASSERT_EQ(FS::Succeeded, fs->GetFolderListing("", &top));
  EXPECT_EQ(std::vector<std::string>{"sub"}, top.folders);
  ASSERT_EQ(1u, top.files.size());
  EXPECT_EQ("in.txt", top.files[0].first);

  FS::FolderProperties props;
  ASSERT_EQ(FS::Succeeded, fs->CreateFolderImpl("new", &props));
  const FileNode* in = root->GetFileAtPath("in.txt", false);
  ASSERT_NE(nullptr, in);
  FS::OverwriteControl control;
  ASSERT_EQ(FS::Succeeded, fs->RenameFileImpl(*in, control, "in.txt", control, "new/moved.txt",
                                               nullptr));
  // The new folder's marker and the renamed file land under the root path; in.txt is gone and
  // outside.txt is untouched.
  EXPECT_EQ((std::vector<std::string>{"base/dir/new/", "base/dir/new/moved.txt",
                                      "base/dir/sub/deep.txt", "outside.txt"}),
            ListedByBoto());
  // The fork has no ACLs (501); moto makes the object public.
  std::string link;
  // The link is built from the full key, root path included.
  if (GetParam() == "s3rver") {
    EXPECT_EQ(FS::Failed, fs->GetPublicLink("sub/deep.txt", &link));
    EXPECT_TRUE(link.empty());
  } else {
    ASSERT_EQ(FS::Succeeded, fs->GetPublicLink("sub/deep.txt", &link));
    EXPECT_EQ("https://" + server().endpoint + "/" + bucket_ + "/base/dir/sub/deep.txt", link);
  }
}

// Each instance is named after its server.
INSTANTIATE_TEST_SUITE_P(Servers, S3ListingServersTest, ::testing::Values("moto", "s3rver"),
                         [](const auto& info) { return info.param; });

// What only one of the servers shows.
class S3ListingMotoServersTest : public S3ListingServersTest {};

// Another client's multipart upload lists with its "-N" ETag as the hash.
TEST_P(S3ListingMotoServersTest, MultipartObjectListsWithItsETagText) {
  const std::string big = dir_ + "/big.bin";
  // 6 MiB with a 5 MB threshold and chunk size makes the client upload two parts.
  testing_env::WriteFile(big, std::string(6 << 20, 'm'));
  std::string out;
  ASSERT_EQ(0, testing_env::RunS3Client(
                   server(),
                   {"sh", "-c",
                    "export AWS_CONFIG_FILE='" + dir_ + "/aws-config'; "
                    "aws configure set default.s3.multipart_threshold 5MB >/dev/null 2>&1; "
                    "aws configure set default.s3.multipart_chunksize 5MB >/dev/null 2>&1; "
                    "aws s3 cp --quiet '" + big + "' s3://" + bucket_ + "/big.bin"},
                   &out));
  Put("small.txt", "abc");
  S3FileSystemOn fs(server(), bucket_);
  ASSERT_TRUE(fs.connected());
  RemoteFileSystem::FolderListing listing;
  ASSERT_EQ(FS::Succeeded, fs->GetFolderListing("", &listing));
  // Listed files come in key order, so big.bin comes first.
  ASSERT_EQ(2u, listing.files.size());
  const HashS3& multipart = listing.files[0].second.hash.GetHashS3();
  EXPECT_EQ("big.bin", listing.files[0].first);
  // A multipart ETag is no MD5: the MD5 stays zero and the ETag text ends with the part count "-2"
  // before its closing quote.
  EXPECT_TRUE(multipart.md5.IsZero());
  ASSERT_GE(multipart.etag.size(), 4u);
  EXPECT_EQ("-2\"", multipart.etag.substr(multipart.etag.size() - 3));
  const HashS3& plain = listing.files[1].second.hash.GetHashS3();
  EXPECT_EQ(Md5Hex("abc"), plain.md5.ToHexString());
}

INSTANTIATE_TEST_SUITE_P(Servers, S3ListingMotoServersTest, ::testing::Values("moto"),
                         [](const auto& info) { return info.param; });

// A wrong secret is refused by the fork, which checks signatures.
TEST(S3ListingS3rverServersTest, WrongSecretIsAuthorizationInvalid) {
  const S3Server& server = testing_env::SharedS3Server("s3rver");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string bucket = testing_env::NewBucket(server, "wrong-secret");
  testing_env::LogWatch log;
  // The last argument is the secret; Connect does not check it, so the refusal only comes with the
  // first signed request.
  S3FileSystemOn fs(server, bucket, "", "KVSECRET-not-the-secret");
  ASSERT_TRUE(fs.connected());
  RemoteFileSystem::FolderListing listing;
  EXPECT_EQ(FS::AuthorizationInvalid, fs->GetFolderListing("", &listing));
  EXPECT_FALSE(log.Contains("Invalid response code"));
  // The 403 maps to AuthorizationInvalid without an invalid-code line, as in the scripted listing
  // cases.
  EXPECT_TRUE(log.Contains("Failed to get first list of bucket, result: Authorization invalid"));
}

// The fork honours the copy condition (moto ignores it): a file changed
// since it was listed is not renamed, and nothing is deleted.
TEST(S3ListingS3rverServersTest, RenameOfAChangedFileIsAConflict) {
  const S3Server& server = testing_env::SharedS3Server("s3rver");
  ASSERT_TRUE(server.ok()) << server.error;
  const std::string bucket = testing_env::NewBucket(server, "changed-source");
  ASSERT_EQ(0, RunS3Tool(server, {"put-bytes", bucket, "f.txt", "first"}));
  S3FileSystemOn fs(server, bucket);
  ASSERT_TRUE(fs.connected());
  auto root = FolderNode::MakeRoot();
  uint64_t files = 0, folders = 0;
  ASSERT_EQ(FS::Succeeded, fs->GetFullTree(root.get(), &files, &folders));
  // Overwriting the object after it was listed gives it a new ETag, so the If-Match of the copy no
  // longer holds.
  ASSERT_EQ(0, RunS3Tool(server, {"put-bytes", bucket, "f.txt", "second"}));
  FS::OverwriteControl control;
  EXPECT_EQ(FS::Conflict, fs->RenameFileImpl(*root->GetFile("f.txt", false), control, "f.txt",
                                              control, "g.txt", nullptr));
  std::string out;
  ASSERT_EQ(0, RunS3Tool(server, {"list", bucket}, &out));
  // Only f.txt remains: no g.txt was made, and the source was not deleted.
  EXPECT_EQ(std::vector<std::string>{"f.txt"}, KeysOf(out));
}

}  // namespace
