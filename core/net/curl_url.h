#ifndef KORVO_CORE_NET_CURL_URL_H_
#define KORVO_CORE_NET_CURL_URL_H_

#include <string>

// A URL split by the request engine's own parser (libcurl's URL API), so
// that what is signed or compared is what the engine sends. The path is
// taken exactly as written: "." and ".." segments stay, as they stay in the
// request line (the engine sends paths as is). Owns its handle; one thread
// at a time.
class CurlUrl {
 public:
  enum class Part { kScheme, kHost, kPort, kPath, kQuery };

  CurlUrl();
  ~CurlUrl();
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // False when no handle could be made: every Set then fails.
  bool valid() const { return handle_ != nullptr; }
  // Parses |url|; false when the engine could not send it.
  bool Set(const std::string& url);
  // One part of the URL last set: false when it has none (a URL without a
  // query). A port the URL does not name is its scheme's default.
  bool Get(Part part, std::string* out) const;

 private:
  void* handle_;  // CURLU
};

#endif  // KORVO_CORE_NET_CURL_URL_H_
