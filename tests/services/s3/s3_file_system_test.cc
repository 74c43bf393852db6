// The S3 file system against the scripted S3 server (faults no real server
// gives on demand), and what needs no server at all.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/auth_cookie_webdav.h"
#include "core/net/dispatcher_url.h"
#include "core/tree/file_tree.h"
#include "services/s3/remote_file_system_s3.h"
#include "tests/services/s3/s3_test_support.h"
#include "tests/support/engine_setup.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

namespace {

using FS = FileSystem;
using s3::RemoteFileSystemS3;
using testing_env::S3FileSystemOn;
using testing_env::S3Server;

// All scripted tests share one server; which fault it plays is chosen by the kind the bucket's
// name begins with.
const S3Server& Scripted() { return testing_env::SharedS3Server("s3script"); }

// A bucket of the scripted server behaving as |kind|, apart from other tests.
std::string BucketOf(const std::string& kind) {
  // The process id and a running count make each name fresh, e.g. "plain.t1234-1" and then
  // "plain.t1234-2", so requests recorded for one test never mix with another's.
  static int counter = 0;
  return kind + ".t" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// The requests the scripted server recorded for |bucket|.
std::vector<std::string> RequestsOf(const S3FileSystemOn& fs, const std::string& bucket) {
  // The server's "/__requests/<bucket>" page lists the requests it saw for that bucket; it is
  // fetched through a URL processor from fs's own factory.
  auto processor = fs.processors()->CreateUrlProcessor(false);
  processor->Open(nullptr);
  processor->Get(DispatcherUrl::FromString("https://" + Scripted().endpoint + "/__requests/" +
                                           bucket),
                 false, true, URLProcessor::Range(), false, {});
  std::string body;
  processor->ReadAllTo(&body, 4096);
  EXPECT_EQ(URLProcessor::SUCCEEDED, processor->Finish());
  processor->Close();
  std::vector<std::string> lines;
  size_t at = 0;
  // Each line ended by '\n' becomes one entry without the '\n'; an empty body gives no entries,
  // which the tests read as "no request was sent".
  while (at < body.size()) {
    const size_t end = body.find('\n', at);
    lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

class S3ScriptedServersTest : public ::testing::Test {
 protected:
  // Every test needs the scripted server; if it did not start, its error is printed.
  void SetUp() override { ASSERT_TRUE(Scripted().ok()) << Scripted().error; }
};

// Every key no tree can hold stops the listing with Fatal and names why.
TEST_F(S3ScriptedServersTest, KeyErrorsStopTheListing) {
  // full_tree picks GetFullTree over a listing of folder "a"; key_error is the code GetKeyError
  // must report afterwards, and text the exact description.
  struct Case {
    const char* bucket;
    bool full_tree;
    int key_error;
    const char* text;
  };
  const Case cases[] = {
      {"keyerror-1", true, 1, "Не пустой элемент со слешом в конце"},
      {"keyerror-2", true, 2, "Двой слеш в названии"},
      {"keyerror-2", false, 2, "Двой слеш в названии"},
      {"keyerror-3", false, 3, "Слеш в конце названия файла"},
      {"keyerror-4", false, 4, "Нет слеша в конце названия папки"},
      {"keyerror-5", true, 5, "Неверный ключ"},
      {"keyerror-5", false, 5, "Неверный ключ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    S3FileSystemOn fs(Scripted(), BucketOf(c.bucket));
    ASSERT_TRUE(fs.connected());
    // Before any listing, no key error is recorded.
    EXPECT_EQ(0, fs->GetKeyError());
    auto root = FolderNode::MakeRoot();
    uint64_t files = 0, folders = 0;
    RemoteFileSystem::FolderListing listing;
    const FS::Result result = c.full_tree ? fs->GetFullTree(root.get(), &files, &folders)
                                          : fs->GetFolderListing("a", &listing);
    EXPECT_EQ(FS::Fatal, result);
    EXPECT_EQ(c.key_error, fs->GetKeyError());
    // The description is compared as a QString built from the UTF-8 bytes of the expected text.
    EXPECT_EQ(QString::fromUtf8(c.text), fs->GetLastErrorDescription());
  }
}

// In the skipping mode the same keys are left out with one warning naming
// each, and the listing goes on; the key error stays as it was.
TEST_F(S3ScriptedServersTest, SkippingListingLeavesKeysOut) {
  // Passing a vector of skipped keys as the third argument turns on the skipping mode; each case
  // bucket holds one bad key, named here with the error it is skipped for.
  struct Case {
    const char* bucket;
    const char* key;
    RemoteFileSystemS3::KeyError error;
  };
  const Case cases[] = {
      {"keyerror-1", "a/", RemoteFileSystemS3::kNonEmptyFolderMarker},
      {"keyerror-2", "x//y", RemoteFileSystemS3::kDoubleSlash},
      {"keyerror-3", "a/f/", RemoteFileSystemS3::kFileKeyEndsWithSlash},
      {"keyerror-4", "a/noslash", RemoteFileSystemS3::kPrefixWithoutSlash},
      {"keyerror-5", "noetag", RemoteFileSystemS3::kInvalidObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    S3FileSystemOn fs(Scripted(), BucketOf(c.bucket));
    ASSERT_TRUE(fs.connected());
    testing_env::LogWatch log;
    RemoteFileSystem::FolderListing listing;
    std::vector<RemoteFileSystemS3::SkippedKey> skipped;
    // The listing succeeds but comes back empty, since the bad key was the only item.
    EXPECT_EQ(FS::Succeeded, fs->GetFolderListing("a", &listing, &skipped));
    EXPECT_TRUE(listing.files.empty());
    EXPECT_TRUE(listing.folders.empty());
    ASSERT_EQ(1u, skipped.size());
    EXPECT_EQ(c.key, skipped[0].key);
    EXPECT_EQ(c.error, skipped[0].error);
    // Unlike the Fatal mode above, skipping records no key error.
    EXPECT_EQ(0, fs->GetKeyError());
    // Exactly one failure line is logged for the one skipped key.
    EXPECT_EQ(1u, log.fails());
    EXPECT_TRUE(log.Contains(std::string("Left out of the listing: the key \"") + c.key + "\""));
  }
}

TEST_F(S3ScriptedServersTest, NoKeyErrorHasNoDescription) {
  S3FileSystemOn fs(Scripted(), BucketOf("plain"));
  ASSERT_TRUE(fs.connected());
  testing_env::LogWatch log;
  // With no key error recorded, asking for its description gives an empty string and logs the
  // inconsistent state.
  EXPECT_TRUE(fs->GetLastErrorDescription().isEmpty());
  EXPECT_TRUE(log.Contains("Invalid state of errors"));
}

// How the answers of a failed listing become results.
TEST_F(S3ScriptedServersTest, ListingFailuresAreMapped) {
  // Each bucket kind makes the server answer one listing badly; result is what GetFolderListing
  // must return and logged a line that must appear.
  struct Case {
    const char* bucket;
    FS::Result result;
    const char* logged;
  };
  const Case cases[] = {
      {"status-404", FS::Conflict, "Detected conflict."},
      {"status-403", FS::AuthorizationInvalid, "result: Authorization invalid"},
      {"malformed", FS::Fatal, "Failed to parse xml from: "},
      {"empty", FS::Failed, "Response for folder content is empty ."},
      {"endless", FS::Failed, "Failed to get first list of bucket, result: Failed"},
      {"same-token", FS::Failed, "The continuation token did not change"},
      // Read as pages, these would make the bucket look emptier than it is.
      {"not-a-listing", FS::Failed, "The answer is not a bucket listing: "},
      {"truncated-no-token", FS::Failed, "A truncated listing page names no continuation token."},
      {"token-cycle", FS::Failed, "The continuation token did not change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    S3FileSystemOn fs(Scripted(), BucketOf(c.bucket));
    ASSERT_TRUE(fs.connected());
    testing_env::LogWatch log;
    RemoteFileSystem::FolderListing listing;
    EXPECT_EQ(c.result, fs->GetFolderListing("", &listing));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    // None of these paths logs an invalid response code; for 403 this matches the CheckResponse
    // row below.
    EXPECT_FALSE(log.Contains("Invalid response code"));
    // Failures of the listing itself never set a key error.
    EXPECT_EQ(0, fs->GetKeyError());
  }
}

// Continuation tokens holding "/", "+" and "=" come back intact.
TEST_F(S3ScriptedServersTest, ContinuationTokensArePercentEncoded) {
  // The tokens bucket serves three pages of one file each, with tokens that need escaping.
  const std::string bucket = BucketOf("tokens");
  S3FileSystemOn fs(Scripted(), bucket);
  ASSERT_TRUE(fs.connected());
  auto root = FolderNode::MakeRoot();
  uint64_t files = 0, folders = 0;
  ASSERT_EQ(FS::Succeeded, fs->GetFullTree(root.get(), &files, &folders));
  EXPECT_EQ(3u, root->FileCount());
  const std::vector<std::string> requests = RequestsOf(fs, bucket);
  ASSERT_EQ(3u, requests.size());
  // The first page asks for at most 1000 keys and carries no token.
  EXPECT_EQ("GET /" + bucket + "?list-type=2&max-keys=1000", requests[0]);
  // A token such as "first/page+one=" is sent as "first%2Fpage%2Bone%3D", so "/", "+" and "=" all
  // reach the server unchanged.
  EXPECT_EQ("GET /" + bucket +
                "?list-type=2&max-keys=1000&continuation-token=first%2Fpage%2Bone%3D",
            requests[1]);
  EXPECT_EQ("GET /" + bucket +
                "?list-type=2&max-keys=1000&continuation-token=second%2Fpage%2Btwo%3D%3D",
            requests[2]);
}

// A stop from another thread ends a stalled page at once.
TEST_F(S3ScriptedServersTest, StopEndsAStalledListing) {
  S3FileSystemOn fs(Scripted(), BucketOf("stall"));
  ASSERT_TRUE(fs.connected());
  // The thread calls Stop while the listing waits on the stalled page; fs is captured by
  // reference, so the thread is joined before fs leaves scope.
  std::thread stopper([&fs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs->Stop();
  });
  RemoteFileSystem::FolderListing listing;
  // The stalled request ends as Stopped instead of waiting for the server.
  EXPECT_EQ(FS::Stopped, fs->GetFolderListing("", &listing));
  stopper.join();
  // Started again, it works again.
  fs->Start();
  S3FileSystemOn other(Scripted(), BucketOf("plain"));
  EXPECT_EQ(FS::Succeeded, other->GetFolderListing("", &listing));
}

TEST_F(S3ScriptedServersTest, RenameWhoseSourceChangedDeletesNothing) {
  struct Case {
    const char* bucket;
    FS::Result result;
  };
  // copy-412 refuses the copy's condition; the two copy-200-error kinds answer 200 with an error
  // body, with and without an XML namespace; copy-ok lets the copy through.
  for (const Case& c : {Case{"copy-412", FS::Conflict}, Case{"copy-200-error", FS::Failed},
                        Case{"copy-200-error-ns", FS::Failed}, Case{"copy-ok", FS::Succeeded}}) {
    SCOPED_TRACE(c.bucket);
    const std::string bucket = BucketOf(c.bucket);
    S3FileSystemOn fs(Scripted(), bucket);
    ASSERT_TRUE(fs.connected());
    auto root = FolderNode::MakeRoot();
    HashS3 hash;
    // The node's hash is an MD5 given as lowercase hex; it becomes the If-Match value of the copy.
    hash.md5 = HashBase<16>::FromHexString("0cc175b9c0f1b6a831c399e269772661");
    ASSERT_TRUE(root->CreateFile("old name.txt", nullptr, 1, SomeHash(hash), 5, 0, false, false));
    const FileNode* node = root->GetFile("old name.txt", false);
    FS::OverwriteControl control;
    EXPECT_EQ(c.result, fs->RenameFileImpl(*node, control, "old name.txt", control,
                                            "new+name.txt", nullptr));
    const std::vector<std::string> requests = RequestsOf(fs, bucket);
    ASSERT_FALSE(requests.empty());
    // A rename is a copy to the new key, with the space sent as %20 and "+" as %2B, on condition
    // that the source still has the listed ETag.
    EXPECT_EQ("PUT /" + bucket + "/new%2Bname.txt copy-source=/" + bucket +
                  "/old%20name.txt if-match=\"0cc175b9c0f1b6a831c399e269772661\"",
              requests[0]);
    // The old key is deleted only after a copy that succeeded; every failed case sends the copy
    // alone, so the source is never lost.
    if (c.result == FS::Succeeded) {
      ASSERT_EQ(2u, requests.size());
      EXPECT_EQ("DELETE /" + bucket + "/old%20name.txt", requests[1]);
    } else {
      EXPECT_EQ(1u, requests.size());
    }
  }
}

TEST_F(S3ScriptedServersTest, ItemOperationsSendWhatTheyShould) {
  const std::string bucket = BucketOf("delete-200");
  S3FileSystemOn fs(Scripted(), bucket);
  ASSERT_TRUE(fs.connected());
  testing_env::LogWatch log;
  // A folder with children in the tree is refused without a request.
  auto root = FolderNode::MakeRoot();
  // The folder's child exists only in the local tree, yet it is enough to refuse the delete.
  ASSERT_TRUE(root->CreateFolder("full", nullptr, 0, 0, false, false));
  FolderNode* full = root->GetFolder("full", false);
  ASSERT_TRUE(full->CreateFile("f", nullptr, 1, SomeHash(), 0, 0, false, false));
  EXPECT_EQ(FS::Fatal, fs->DeleteFolderImpl(*full, "full"));
  EXPECT_TRUE(log.Contains("Folder not empty, name: full"));
  EXPECT_TRUE(RequestsOf(fs, bucket).empty());
  // A folder link is refused without a request.
  std::string link;
  // A path ending in "/" names a folder, and a folder gets no link.
  EXPECT_EQ(FS::Fatal, fs->GetPublicLink("docs/", &link));
  EXPECT_TRUE(log.Contains("Can't create public link for folder \"docs/\"."));
  EXPECT_TRUE(RequestsOf(fs, bucket).empty());
  // Folder moving is refused; the final request list shows that it sends nothing.
  EXPECT_EQ(FS::Fatal, fs->MoveFolderImpl("a", "b"));

  // A DELETE answered with 200: logged, and the object is gone all the same.
  FS::OverwriteControl control;
  // The delete-200 bucket answers DELETE with 200; this is logged as a failure, but the result is
  // still Succeeded.
  EXPECT_EQ(FS::Succeeded, fs->DeleteFileImpl(control, "a/b c.txt"));
  EXPECT_TRUE(log.Contains("Failed to delete item \"a/b c.txt\"."));
  // A folder is its marker, "/" included; an empty one is deleted.
  FS::FolderProperties props;
  // Creating folder "a/b" puts an empty object at the marker "a/b/".
  EXPECT_EQ(FS::Succeeded, fs->CreateFolderImpl("a/b", &props));
  EXPECT_TRUE(log.Contains("Succeeded create folder: \"a/b/\"."));
  ASSERT_TRUE(root->CreateFolder("empty", nullptr, 0, 0, false, false));
  // The key comes from the path argument, not the node's name, so "x/empty" deletes "x/empty/".
  EXPECT_EQ(FS::Succeeded, fs->DeleteFolderImpl(*root->GetFolder("empty", false), "x/empty"));
  // A link is made by setting the object's ACL with "PUT ...?acl"; the returned URL is built from
  // the endpoint, bucket and escaped key.
  EXPECT_EQ(FS::Succeeded, fs->GetPublicLink("p q.txt", &link));
  EXPECT_EQ("https://" + Scripted().endpoint + "/" + bucket + "/p%20q.txt", link);
  EXPECT_EQ((std::vector<std::string>{
                "DELETE /" + bucket + "/a/b%20c.txt",
                "PUT /" + bucket + "/a/b/",
                "DELETE /" + bucket + "/x/empty/",
                "PUT /" + bucket + "/p%20q.txt?acl",
            }),
            RequestsOf(fs, bucket));
}

// Every item's key is built in one place: a path naming no item is refused
// before a request, a leading "/" is the root, and "." and ".." segments go
// out as they are (never resolved into another key).
TEST_F(S3ScriptedServersTest, KeysNameExactlyTheirItem) {
  const std::string bucket = BucketOf("plain");
  S3FileSystemOn fs(Scripted(), bucket);
  ASSERT_TRUE(fs.connected());
  FS::FolderProperties folder;
  FS::OverwriteControl control;
  std::string link;
  testing_env::LogWatch log;
  // Empty paths, the bare root and paths with an empty segment are all refused with BadName by
  // each operation.
  for (const std::string path : {"", "/", "//", "a//b", "/a//b/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FS::BadName, fs->CreateFolderImpl(path, &folder));
    EXPECT_EQ(FS::BadName, fs->DeleteFileImpl(control, path));
    // (A link to a path ending in "/" is refused as a folder's.)
    if (path.empty() || path.back() != '/') {
      EXPECT_EQ(FS::BadName, fs->GetPublicLink(path, &link));
    }
    FS::FileProperties props;
    uint64_t start = 0;
    EXPECT_EQ(FS::BadName, fs->CreateFileImpl(control, path, &props, 1, 0, &start, nullptr));
    EXPECT_EQ(FS::BadName, fs->OpenFileForReadImpl(path, 0, 1, 1, &props));
  }
  EXPECT_TRUE(log.Contains("The path \"a//b\" names no item."));
  // None of the refusals above reached the server.
  EXPECT_TRUE(RequestsOf(fs, bucket).empty());
  // The leading "/" is dropped, so "/docs" becomes the marker "docs/".
  EXPECT_EQ(FS::Succeeded, fs->CreateFolderImpl("/docs", &folder));
  // The segments ".." and "." are sent as they are, so "x/../victim" deletes only the key with
  // that exact text.
  EXPECT_EQ(FS::Succeeded, fs->DeleteFileImpl(control, "x/../victim"));
  EXPECT_EQ(FS::Succeeded, fs->DeleteFileImpl(control, "./a/."));
  EXPECT_EQ((std::vector<std::string>{
                "PUT /" + bucket + "/docs/",
                "DELETE /" + bucket + "/x/../victim",
                "DELETE /" + bucket + "/./a/.",
            }),
            RequestsOf(fs, bucket));
}

// ------------------------------------------------------------ without server

TEST(S3FileSystemTest, ConnectNeedsS3Credentials) {
  // Each case gives Connect credentials it must refuse, and the line it must log. The WebDAV
  // cookie is not an S3 one; the second case leaves the last constructor argument empty, and the
  // third leaves the first string empty.
  ASSERT_TRUE(testing_env::OpenEngineWithoutProxy());
  struct Case {
    std::shared_ptr<AuthInfoProvider> credentials;
    const char* logged;
  };
  const Case cases[] = {
      {std::make_shared<AuthCookieWebDAVBase>(CloudServiceId::kWebDAV, "https://h", "l", "p", ""),
       "S3 cookie not set"},
      {std::make_shared<AuthCookieS3>(CloudServiceId::kS3, "b", "a", "KVSECRET-s", "r", ""),
       "S3 host is empty"},
      {std::make_shared<AuthCookieS3>(CloudServiceId::kS3, "", "a", "KVSECRET-s", "r", "h"),
       "Bucket host is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    auto processors = std::make_shared<URLProcessorFactoryImpl>("korvo-test", "client");
    processors->SetAuthInfo(c.credentials);
    s3::RemoteFileSystemFactoryS3Base factory("");
    std::unique_ptr<RemoteFileSystem> fs(factory.Create());
    testing_env::LogWatch log;
    // The file systems are made through the generic factory and cast down to reach Connect.
    EXPECT_FALSE(static_cast<RemoteFileSystemS3*>(fs.get())->Connect(processors));
    EXPECT_TRUE(log.Contains(c.logged));
    // A refused Connect leaves the transfer state closed.
    EXPECT_EQ(RemoteFileSystemS3::kClosed,
              static_cast<RemoteFileSystemS3*>(fs.get())->GetTransferState());
  }
}

TEST(S3FileSystemTest, FactoriesAndFixedAnswers) {
  s3::RemoteFileSystemFactoryS3Base generic("root");
  s3::RemoteFileSystemFactoryS3Amazon amazon("");
  std::unique_ptr<RemoteFileSystemFactory> skiff(s3::NewRemoteFileSystemFactoryS3Skiff("r"));
  const std::pair<RemoteFileSystemFactory*, CloudServiceId> cases[] = {
      {&generic, CloudServiceId::kS3},
      {&amazon, CloudServiceId::kS3Amazon},
      {skiff.get(), CloudServiceId::kS3Skiff},
  };
  for (const auto& [factory, id] : cases) {
    std::unique_ptr<RemoteFileSystem> fs(factory->Create());
    auto* s3fs = static_cast<RemoteFileSystemS3*>(fs.get());
    EXPECT_EQ(id, s3fs->GetCloudServiceId());
    EXPECT_EQ(SomeHash::S3, s3fs->GetHashType());
    // No size limit is reported for any service.
    EXPECT_EQ(-1, s3fs->GetMaxFileSize());
    EXPECT_EQ(1.0, s3fs->GetPercentCompleteFirstSnapshot());
    EXPECT_FALSE(s3fs->SupportsAutomaticRecursiveRemoving());
    EXPECT_FALSE(s3fs->SupportsFolderMoving());
    EXPECT_FALSE(s3fs->SupportsChangesListening());
    // The 9s are there to show that GetQuota writes both values: 0 used and 0x100000 total.
    uint64_t used = 9, total = 9;
    EXPECT_EQ(FS::Succeeded, s3fs->GetQuota(&used, &total));
    EXPECT_EQ(0u, used);
    EXPECT_EQ(0x100000u, total);
    EXPECT_EQ(factory->GetRemoteRootPath(), s3fs->GetRemoteRootPath());
    // One shared data per factory: its file systems share it, others do not.
    std::unique_ptr<RemoteFileSystem> second(factory->Create());
    // Two file systems from one factory share its data, and the factory hands out the same object.
    EXPECT_EQ(fs->GetSharedData(), second->GetSharedData());
    EXPECT_EQ(factory->GetSharedData(), fs->GetSharedData());
    EXPECT_NE(generic.GetSharedData(), amazon.GetSharedData());
  }
  // An interrupted upload stored through one file system is there for the
  // account's others.
  std::unique_ptr<RemoteFileSystem> one(generic.Create());
  std::unique_ptr<RemoteFileSystem> two(generic.Create());
  auto shared_one = std::static_pointer_cast<s3::RemoteFileSystemS3SharedData>(one->GetSharedData());
  s3::UploadSession stored;
  stored.uploadId = "u1";
  // The journal is reached through the first file system's shared data and found through the
  // second's; a different factory's journal does not hold the entry.
  shared_one->journal.Store("k", stored, nullptr);
  auto shared_two = std::static_pointer_cast<s3::RemoteFileSystemS3SharedData>(two->GetSharedData());
  s3::UploadSession found;
  ASSERT_TRUE(shared_two->journal.Find("k", &found));
  EXPECT_EQ("u1", found.uploadId);
  auto shared_amazon =
      std::static_pointer_cast<s3::RemoteFileSystemS3SharedData>(amazon.GetSharedData());
  EXPECT_FALSE(shared_amazon->journal.Find("k", &found));
  // A moved-from factory has no shared data.
  s3::RemoteFileSystemFactoryS3Base moved(std::move(generic));
  EXPECT_EQ(nullptr, generic.GetSharedData());
  EXPECT_NE(nullptr, moved.GetSharedData());
}

// Any object up to 5 TiB fits in 10,000 parts; the part size stays the
// fixed one while that fits.
TEST(S3FileSystemTest, PartSizes) {
  using s3::RemoteFileSystemS3;
  constexpr uint64_t kPart = RemoteFileSystemS3::kPartSize;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    uint64_t size;
    uint64_t part;
  };
  // The expected sizes fit ceil(size / 10000) rounded up to a whole MiB once the fixed part no
  // longer fits. 10000 parts of 524 MiB fall short of 5 TiB (5,242,880 MiB), while 525 MiB parts
  // reach it.
  for (const Case& c : {Case{kPart + 1, kPart}, Case{10000 * kPart, kPart},
                        Case{10000 * kPart + 1, 6 * kMiB},
                        Case{RemoteFileSystemS3::kMaxObjectSize, 525 * kMiB}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(c.part, RemoteFileSystemS3::PartSizeFor(c.size));
  }
  // Each step adds about a third of the size plus 12345, so a few dozen sizes are checked between
  // the last size that uses fixed parts and the maximum.
  for (uint64_t size = 10000 * kPart; size <= RemoteFileSystemS3::kMaxObjectSize;
       size += size / 3 + 12345) {
    const uint64_t part = RemoteFileSystemS3::PartSizeFor(size);
    // (size + part - 1) / part is the part count rounded up; it must never exceed kMaxParts.
    EXPECT_LE((size + part - 1) / part, RemoteFileSystemS3::kMaxParts) << size;
  }
}

TEST(S3FileSystemTest, ObjectUrls) {
  ASSERT_TRUE(testing_env::OpenEngineWithoutProxy());
  // Each case gives the account's root path, a key and a query. The root path is put before the
  // key with its outer slashes trimmed; the key is escaped with "/" kept, including each byte of
  // non-ASCII text; and the query, if any, follows a "?".
  for (const auto& [root, key, query, expected] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"", "a b/c+d.txt", "", "https://127.0.0.1:1/bkt/a%20b/c%2Bd.txt"},
           {"/r o/ot/", "k", "acl", "https://127.0.0.1:1/bkt/r%20o/ot/k?acl"},
           {"", "\xD0\xBF", "uploads", "https://127.0.0.1:1/bkt/%D0%BF?uploads"},
       }) {
    auto processors = std::make_shared<URLProcessorFactoryImpl>("korvo-test", "client");
    processors->SetAuthInfo(std::make_shared<AuthCookieS3>(CloudServiceId::kS3, "bkt", "a",
                                                           "KVSECRET-s", "r", "127.0.0.1:1"));
    s3::RemoteFileSystemFactoryS3Base factory(root);
    std::unique_ptr<RemoteFileSystem> fs(factory.Create());
    auto* s3fs = static_cast<RemoteFileSystemS3*>(fs.get());
    ASSERT_TRUE(s3fs->Connect(processors));
    EXPECT_EQ(expected, s3fs->BuildObjectUrl(key, query).Url());
  }
}

// The factory of each S3 service, and what it makes, without a cast.
TEST(S3FileSystemTest, FactoryForEachService) {
  // Each requested service maps to the one the made file system reports; any service that is not
  // S3 gets the generic factory.
  const std::pair<CloudServiceId, CloudServiceId> kCases[] = {
      {CloudServiceId::kS3, CloudServiceId::kS3},
      {CloudServiceId::kS3Amazon, CloudServiceId::kS3Amazon},
      {CloudServiceId::kS3Skiff, CloudServiceId::kS3Skiff},
      // Any other service is a generic S3-compatible storage.
      {CloudServiceId::kWebDAV, CloudServiceId::kS3},
  };
  for (const auto& [asked, reported] : kCases) {
    SCOPED_TRACE(static_cast<int>(asked));
    std::unique_ptr<s3::RemoteFileSystemFactoryS3> factory =
        s3::NewRemoteFileSystemFactoryS3(asked, "/root");
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ("/root", factory->GetRemoteRootPath());
    // The typed shared-data accessor returns the same object as the untyped one.
    EXPECT_EQ(factory->GetSharedData(), factory->GetS3SharedData());
    std::unique_ptr<RemoteFileSystemS3> fs = factory->CreateS3();
    ASSERT_NE(nullptr, fs);
    EXPECT_EQ(reported, fs->GetCloudServiceId());
    EXPECT_EQ(factory->GetSharedData(), fs->GetSharedData());
    EXPECT_EQ("/root", fs->GetRemoteRootPath());
  }
}

TEST(S3FileSystemTest, CheckResponseTable) {
  s3::RemoteFileSystemFactoryS3Base factory("");
  std::unique_ptr<RemoteFileSystem> fs(factory.Create());
  auto* s3fs = static_cast<RemoteFileSystemS3*>(fs.get());
  struct Case {
    url_processor::Result result;
    int status;
    bool stop;
    FS::Result out;
    const char* logged;  // "" for nothing in particular
  };
  // stop is CheckResponse's return value: false only for 200 and 201. A 403 maps to
  // AuthorizationInvalid silently, while a 401 maps to it but logs the code; 404, 412 and 416 are
  // conflicts; anything else is Failed.
  const Case cases[] = {
      {URLProcessor::STOPPED, 0, true, FS::Stopped, "Stopped."},
      {URLProcessor::FORBIDDEN, 403, true, FS::AuthorizationInvalid, ""},
      {URLProcessor::FORBIDDEN, 401, true, FS::AuthorizationInvalid, "Invalid response code: 401"},
      {URLProcessor::NOT_FOUND, 404, true, FS::Conflict, "Detected conflict."},
      {URLProcessor::OTHER_FAILED, 412, true, FS::Conflict, "Detected conflict."},
      {URLProcessor::OTHER_FAILED, 416, true, FS::Conflict, "Detected conflict."},
      {URLProcessor::SUCCEEDED, 200, false, FS::Succeeded, ""},
      {URLProcessor::CREATED, 201, false, FS::Succeeded, ""},
      {URLProcessor::OTHER_FAILED, 500, true, FS::Failed, "Not succeeded, result: "},
      {URLProcessor::NETWORK_FAILED, 0, true, FS::Failed, "Not succeeded, result: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testing_env::LogWatch log;
    // out starts as Failed, so the success rows show that CheckResponse writes Succeeded.
    FS::Result out = FS::Failed;
    EXPECT_EQ(c.stop, s3fs->CheckResponse(c.result, c.status, &out));
    EXPECT_EQ(c.out, out);
    if (*c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    if (c.status == 403) {
      EXPECT_FALSE(log.Contains("Invalid response code"));
    }
    // The fail reason is 1 after the NETWORK_FAILED row and 0 for every other row.
    EXPECT_EQ(c.result == URLProcessor::NETWORK_FAILED ? 1 : 0, s3fs->GetFailReason());
  }
}

}  // namespace
