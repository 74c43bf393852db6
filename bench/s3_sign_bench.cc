#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/auth/auth_cookie_s3.h"
#include "core/auth/s3_utils.h"

namespace {

// One signature as the S3 file system asks for it: an upload part with a
// typical key and query, and no extra headers.
void BM_GenerateHTTPHeaders(benchmark::State& state) {
  const std::vector<std::string> headers =
      state.range(0) == 0 ? std::vector<std::string>()
                          : std::vector<std::string>{"x-amz-acl: public-read",
                                                     "content-type: application/octet-stream"};
  for (auto _ : state) {
    auto lines = s3_utils::GenerateHTTPHeaders(
        "s3.eu-central-1.amazonaws.com", "/korvo-bucket/photos/2026/IMG%200042.jpg",
        "partNumber=17&uploadId=2~kQ4Zl3xvWQ0cDmFhqWvTEtGxbHvDtTg", "PUT", "eu-central-1",
        "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", headers);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_GenerateHTTPHeaders)->Arg(0)->Arg(2);

// The same through the credential, which first splits the URL with libcurl.
void BM_AuthCookieS3HttpHeaders(benchmark::State& state) {
  AuthCookieS3 cookie(CloudServiceId::kS3Amazon, "korvo-bucket", "AKIAIOSFODNN7EXAMPLE",
                      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "eu-central-1",
                      "s3.eu-central-1.amazonaws.com");
  const std::string url =
      "https://s3.eu-central-1.amazonaws.com/korvo-bucket/photos/2026/IMG%200042.jpg"
      "?partNumber=17&uploadId=2~kQ4Zl3xvWQ0cDmFhqWvTEtGxbHvDtTg";
  for (auto _ : state) {
    auto lines = cookie.HttpHeaders(url, "PUT", {});
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_AuthCookieS3HttpHeaders);

}  // namespace
