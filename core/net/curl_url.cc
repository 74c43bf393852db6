/*
 * Wraps one libcurl URL handle: Set parses a whole URL into it and Get copies one part back out,
 * and both give false when the handle could not be made.
 */
#include "core/net/curl_url.h"

#include <curl/curl.h>

namespace {

CURLU* Handle(void* handle) { return static_cast<CURLU*>(handle); }

}  // namespace

CurlUrl::CurlUrl() : handle_(curl_url()) {}

CurlUrl::~CurlUrl() { curl_url_cleanup(Handle(handle_)); }

bool CurlUrl::Set(const std::string& url) {
  if (handle_ == nullptr) return false;
  // CURLU_PATH_AS_IS keeps "." and ".." path segments as written instead of resolving them.
  return curl_url_set(Handle(handle_), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) ==
         CURLUE_OK;
}

bool CurlUrl::Get(Part part, std::string* out) const {
  if (handle_ == nullptr) return false;
  CURLUPart what = CURLUPART_URL;
  unsigned int flags = 0;
  switch (part) {
    case Part::kScheme: what = CURLUPART_SCHEME; break;
    case Part::kHost: what = CURLUPART_HOST; break;
    case Part::kPort:
      what = CURLUPART_PORT;
      // With CURLU_DEFAULT_PORT, a URL that names no port gives its scheme's default, such as
      // "443" for https.
      flags = CURLU_DEFAULT_PORT;
      break;
    case Part::kPath: what = CURLUPART_PATH; break;
    case Part::kQuery: what = CURLUPART_QUERY; break;
  }
  char* text = nullptr;
  if (curl_url_get(Handle(handle_), what, &text, flags) != CURLUE_OK || text == nullptr) {
    return false;
  }
  out->assign(text);
  curl_free(text);
  return true;
}
