#ifndef KORVO_TESTS_SUPPORT_S3_SERVERS_H_
#define KORVO_TESTS_SUPPORT_S3_SERVERS_H_

#include <string>
#include <vector>

namespace testing_env {

// One of the S3 servers the run shares (ctest fixtures "moto" and "s3rver",
// tests/support/shared_servers.py), both HTTPS with the test CA on
// 127.0.0.1:
//   moto    moto's server; signatures are not checked (its check rejects any
//           query holding "/"); keeps everything in memory.
//   s3rver  the patched @20minutes/s3rver fork; signatures checked, so a
//           wrong secret is 403 SignatureDoesNotMatch.
// Both serve path-style requests only; a test uses buckets of its own
// (NewBucket).
struct S3Server {
  std::string kind;        // "moto", "s3rver" or "s3fault"
  int port = 0;
  std::string endpoint;    // "127.0.0.1:PORT"
  std::string region;      // "us-east-1"
  std::string access_key;
  std::string secret_key;  // holds KVSECRET
  std::string ca;          // the test CA (PEM file)
  // Every request the server got, one line each, written before it is
  // answered: "METHOD PATH?QUERY" (as sent, percent-encoded), moto adding
  // the status.
  std::string access_log;
  std::string error;       // why it cannot be used (names the fixture)

  bool ok() const { return error.empty() && port > 0; }
};

// The third kind, "s3fault": moto behind tests/support/s3_fault_front.py,
// which fails the requests of a bucket that the test picks. |rules_json|
// is a JSON list of rules (the script says what they can do), e.g.
//   [{"kind": "delete", "nth": 2, "action": "status", "status": 500}]
// replacing the bucket's rules and counts; "" removes them. Whether the
// front took them.
bool SetS3Faults(const S3Server& server, const std::string& bucket,
                 const std::string& rules_json);
// The front's account of |bucket| as JSON: each rule's "seen" and "fired",
// and the requests by kind ("counts").
std::string S3FaultReport(const S3Server& server, const std::string& bucket);

// Reads what the fixture |kind| wrote; a test that runs without the fixture
// gets a server whose error says how to start it.
const S3Server& SharedS3Server(const std::string& kind);

// A new, empty bucket with a unique valid name (3-63 chars, from |hint| and a
// counter/pid); "" on failure (with a gtest failure naming why).
std::string NewBucket(const S3Server& server, const std::string& hint);

// Runs tests/support/s3_tool.py against |server| (credentials passed in the
// environment, never argv); returns its exit status (0 done, 1 the server
// answered with an error, printed as {"error": CODE, "status": N}, 2 usage or
// connection; -1 when it could not run), its stdout in |out|. |args| may hold
// several commands separated by "--then": one process runs them all in order
// (boto3 takes about half a second to start) and the status is the highest.
int RunS3Tool(const S3Server& server, const std::vector<std::string>& args,
              std::string* out = nullptr);

// Environment for independent clients against |server|, "NAME=value" each:
// AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY/AWS_CA_BUNDLE/AWS_DEFAULT_REGION
// and AWS_ENDPOINT_URL for the image's `aws` (with checksums only where
// required: the fork takes no aws-chunked bodies with checksum trailers), and
// KORVO_S3_ENDPOINT for s3_tool.py; RCLONE_CONFIG_KS3_* for an rclone remote
// "ks3:" (provider Other, path style, endpoint https://127.0.0.1:PORT, the CA
// through RCLONE_CA_CERT). rclone's S3 library refuses to start while
// AWS_CA_BUNDLE is set beside its own CA: run it with AWS_CA_BUNDLE empty
// (RunS3Client does).
std::vector<std::string> S3ClientEnvironment(const S3Server& server);

// Runs |argv| (e.g. {"aws", "s3api", ...} or {"rclone", "lsf", "ks3:B"}) with
// S3ClientEnvironment(server) added to this process's environment, so no
// secret is on a command line; AWS_CA_BUNDLE is emptied for rclone. Returns
// its exit status (-1 when it could not run), its stdout in |out|; its
// stderr goes to the test's.
int RunS3Client(const S3Server& server, const std::vector<std::string>& argv,
                std::string* out = nullptr);

}  // namespace testing_env

#endif  // KORVO_TESTS_SUPPORT_S3_SERVERS_H_
