// The verbs of the request processor: each configures the easy handle for
// one exchange (InitCurl, through the opening every verb shares) and starts
// the transfer that Read, Write and Finish then drive.

#include "core/net/url_processor_impl.h"

#include <curl/curl.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/infra/logger.h"
#include "core/net/auth_info_provider.h"
#include "core/net/dispatcher_url.h"
#include "core/net/engine_state.h"
#include "core/net/engine_trace.h"
#include "core/net/json_xml.h"
#include "core/net/proxy_config.h"
#include "core/net/trust_store.h"
#include "core/net/url_processor_internal.h"
#include "core/platform/platform.h"
#include "core/text/cloud_utils.h"
#include "core/text/encoding_utils.h"

namespace {

// Each piece is 262144 bytes. The same size is used for both the receive buffer and the upload
// buffer of the easy handle.
constexpr long kTransferPiece = 256 * 1024;

// A Netscape-style Set-Cookie line handed to CURLOPT_COOKIELIST. Get uses its cookie name,
// korvo_cookie_engine, to leave this marker out of the cookies it logs.
constexpr char kCookieEngineCookie[] =
    "Set-Cookie: korvo_cookie_engine=on; domain=cookie-engine.invalid; path=/";

// Returns an empty string when no range is set, so the verb's Setup carries no extra header. For
// begin 0 and end 99 it gives "Range: bytes=0-99", with both ends inclusive as HTTP reads them.
std::string RangeHeader(const URLProcessor::Range& range) {
  return range.IsSet() ? "Range: bytes=" + std::to_string(range.begin) + "-" +
                             std::to_string(range.end)
                       : std::string();
}

// The log suffix for the same range: begin 0 and end 99 give " (0-99)". Without a range it is
// empty, so the log line ends right after the quoted URL.
std::string RangeText(const URLProcessor::Range& range) {
  return range.IsSet()
             ? " (" + std::to_string(range.begin) + "-" + std::to_string(range.end) + ")"
             : std::string();
}

}  // namespace

// Readies the shared easy handle for one exchange and returns false as soon as any required step
// fails; RunVerb then marks the processor kFailed. The easy and multi handles are created lazily
// and reused. Every option is rebuilt after curl_easy_reset, and per-exchange state is cleared
// before the request headers are collected. The result of ApplyNetworkSettings is the final
// answer.
bool URLProcessorImpl::InitCurl(const DispatcherUrl& url, const Setup& setup) {
  // A static empty list, so that headers can stay a reference when setup.headers is null.
  static const Headers kNoHeaders;
  const bool use_auth = setup.use_auth;
  const char* const method = setup.method;
  const Headers& headers = setup.headers != nullptr ? *setup.headers : kNoHeaders;
  // The header lists below are appended to, never replaced. Whatever this call leaves in them is
  // carried into the new request. It runs before mutex_ is taken.
  ReleaseRequestResources();
  std::lock_guard<std::mutex> lock(mutex_);
  // The handle outlives the exchange and is created on first use only. A failed creation is logged
  // and leaves easy_ null, so the next verb tries again.
  if (easy_ == nullptr) easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    KLOG(Fatal) << "Failed curl_easy_init().";
    return false;
  }
  // The multi handle is also created once. If creation fails, SetMulti receives null and the check
  // below ends the setup.
  if (multi_ == nullptr) SetMulti(curl_multi_init());
  if (multi_ == nullptr) return false;
  CURL* easy = easy_;
  // curl_easy_reset drops every option set by the previous verb but keeps the handle's live
  // connections and caches. Every option the new exchange needs is therefore set again below.
  curl_easy_reset(easy);
  overflowed_ = false;
  additional_logged_ = 0;
  redirects_ = 0;
  redirect_pending_ = false;
  current_status_ = 0;
  error_body_.clear();
  last_exchange_error_ = 0;
  // With signals off, libcurl does not use signals for its timeouts, so it can run on any thread
  // of the process.
  if (!net_internal::RequireOption(easy, CURLOPT_NOSIGNAL, 1L, "no signals")) return false;
  CURLSH* share = net_internal::Engine().share;
  // The engine-wide share handle is optional. When it exists, failing to attach it fails the
  // setup.
  if (share != nullptr && !net_internal::RequireOption(easy, CURLOPT_SHARE, share, "shared handle")) return false;
  // Only the connect phase is bounded here. No total transfer time is set, except by
  // GetInfoBlocked.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_seconds_));
  // Receive and send in pieces as large as a caller's usual buffer: fewer
  // passes of the engine per megabyte.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kTransferPiece);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kTransferPiece);
  // Only what the verbs speak: a URL from a service's answer can name no
  // other protocol (file:, ftp:...). Redirects are followed by the pump, not
  // by the engine (see FollowRedirect).
  if (!net_internal::RequireOption(easy, CURLOPT_PROTOCOLS_STR, "http,https,smtp,smtps", "allowed protocols") ||
      !net_internal::RequireOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https", "redirect protocols") ||
      !net_internal::RequireOption(easy, CURLOPT_FOLLOWLOCATION, 0L, "no automatic redirects")) {
    return false;
  }

  // Precedence: the auth provider's replacement (only with use_auth and only when non-empty), then
  // setup.user_agent, then the processor's user_agent_.
  std::string user_agent = user_agent_;
  if (use_auth && auth_ && !auth_->ReplaceUserAgent().empty()) {
    user_agent = auth_->ReplaceUserAgent();
  } else if (!setup.user_agent.empty()) {
    user_agent = setup.user_agent;
  }
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());

  // Two lists: every line, and the lines without the credentials, which is
  // what a redirect to another origin carries.
  bool lists_ok = true;
  auto add_header = [&](const std::string& line, const char* failure, bool credential) {
    curl_slist* list = curl_slist_append(headers_list_, line.c_str());
    if (list == nullptr) {
      KLOG(Fatal) << failure;
      lists_ok = false;
      return;
    }
    headers_list_ = list;
    if (credential) {
      has_credentials_ = true;
      return;
    }
    list = curl_slist_append(plain_headers_list_, line.c_str());
    if (list == nullptr) {
      KLOG(Fatal) << failure;
      lists_ok = false;
      return;
    }
    plain_headers_list_ = list;
  };
  // Cleared before the first add_header call, so it ends true only if this exchange added an auth
  // line.
  has_credentials_ = false;

  std::string request_url = url.Url();
  if (use_auth && auth_) {
    const std::string params = auth_->UrlParams(GetClientId());
    if (!params.empty()) {
      request_url += request_url.find('?') != std::string::npos ? '&' : '?';
      request_url += params;
    }
    const std::string header = auth_->HttpHeader();
    if (!header.empty()) add_header(header, "Failed to add auth header.", true);
    // The provider receives the URL after the parameters are appended, together with the method
    // and the caller's headers.
    for (const std::string& line : auth_->HttpHeaders(request_url, method, headers)) {
      add_header(line, "Failed to add auth header.", true);
    }
  }
  // Set only after the auth parameters are appended, so the engine requests the same URL the
  // provider was shown.
  if (!net_internal::RequireOption(easy, CURLOPT_URL, request_url.c_str(), "URL")) return false;
  // The path goes out exactly as built: libcurl would otherwise resolve "."
  // and ".." segments, and an object key holding them would name another
  // object than the one signed for.
  if (!net_internal::RequireOption(easy, CURLOPT_PATH_AS_IS, 1L, "path as is")) return false;
  // A body that went out through Write cannot be sent again: only requests
  // without one follow redirects.
  follow_redirects_ = setup.follow_redirects && std::strcmp(method, "GET") == 0;
  // An empty string makes libcurl offer every encoding it supports and decode the answer. The
  // default case sends no Accept-Encoding at all, and the body arrives as the server encoded it.
  switch (compression_) {
    case kAnyEncoding: curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""); break;
    case kGzipDeflate: curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate"); break;
    case kGzip: curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"); break;
    default: break;
  }
  // Verification is off when it is disabled engine-wide or when the verb asks for it. In that case
  // the TLS context callback is not installed, so the trust store never reaches the context. With
  // verification on, VERIFYHOST 2 makes libcurl also match the certificate's name against the
  // host.
  if (net_internal::Engine().verify_disabled.load() || !setup.verify_ssl) {
    if (!net_internal::RequireOption(easy, CURLOPT_SSL_VERIFYPEER, 0L, "peer verification") ||
        !net_internal::RequireOption(easy, CURLOPT_SSL_VERIFYHOST, 0L, "host verification")) {
      return false;
    }
  } else if (!net_internal::RequireOption(easy, CURLOPT_SSL_VERIFYPEER, 1L, "peer verification") ||
             !net_internal::RequireOption(easy, CURLOPT_SSL_VERIFYHOST, 2L, "host verification") ||
             !net_internal::RequireOption(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlCallbacks::SslContext,
                      "TLS context callback") ||
             !net_internal::RequireOption(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this), "TLS context data") ||
             // The trust store replaces the engine's CA file in every TLS
             // context.
             !net_internal::RequireOption(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr), "CA file") ||
             !net_internal::RequireOption(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CA path")) {
    return false;
  }
  // The trace callback receives &hide_tokens_ as its data pointer.
  if (verbose_) {
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &net_internal::EngineTrace);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &hide_tokens_);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  }
  // A one-entry resolve list is built from the URL's resolver, held in resolve_list_. Either a
  // failed append or a refused option ends the setup.
  if (url.IsResolverValid()) {
    resolve_list_ = curl_slist_append(nullptr, url.Resolver().c_str());
    if (resolve_list_ == nullptr ||
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list_) != CURLE_OK) {
      KLOG(Fatal) << "Failed to set host resolver.";
      return false;
    }
  }
  // Cleared so that the headers of the previous answer do not mix with the next one.
  if (response_headers_ != nullptr) response_headers_->clear();
  // Always: it is where the pump learns that an answer is a redirect.
  if (!net_internal::RequireOption(easy, CURLOPT_HEADERFUNCTION, &CurlCallbacks::ReceiveHeader, "header callback") ||
      !net_internal::RequireOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(this), "header data") ||
      // Progress is always watched: it is where a stop ends a connect or a
      // handshake.
      !net_internal::RequireOption(easy, CURLOPT_NOPROGRESS, 0L, "progress") ||
      !net_internal::RequireOption(easy, CURLOPT_XFERINFOFUNCTION, &CurlCallbacks::XferInfo, "progress callback") ||
      !net_internal::RequireOption(easy, CURLOPT_XFERINFODATA, static_cast<void*>(this), "progress data")) {
    return false;
  }
  // Reset for every verb. Only the streaming PUT and POST set it, inside their start step after
  // this returns.
  reply_ = nullptr;
  // -1 marks an input length that is not yet known.
  input_length_ = -1;
  last_progress_ = -1;
  last_response_code_ = kUnknownResponseCode;
  DiscardBuffered();

  // Order: the caller's headers, then the verb's extra header (Range or Content-Type), then the
  // empty "Accept:" and "Content-Type:" lines. In libcurl, a header with nothing after the colon
  // removes the header it would otherwise add.
  for (const std::string& line : headers) add_header(line, "Failed to add custom header.", false);
  if (!setup.extra_header.empty()) add_header(setup.extra_header, "Failed to add custom header.", false);
  if (no_accept_header_) add_header("Accept:", "Failed to add accept header.", false);
  // SendBody builds no Content-Type line when this flag is set, so the blank line is never paired
  // with a value.
  if (no_content_type_header_) add_header("Content-Type:", "Failed to add header.", false);
  // Any failed append fails the whole setup, but only after every line has been tried.
  if (!lists_ok) return false;
  // With no lines, the list stays null and the option is left as curl_easy_reset cleared it.
  if (headers_list_ != nullptr &&
      !net_internal::RequireOption(easy, CURLOPT_HTTPHEADER, headers_list_, "request headers")) {
    return false;
  }
  return net_internal::ApplyNetworkSettings(easy);
}

// Called through CurlCallbacks::SslContext, which turns false into CURLE_SSL_CERTPROBLEM and so
// fails the handshake. The callback is only installed when verification is on.
bool URLProcessorImpl::SslContext(void* ssl_context) {
  return net_internal::InstallTrustStore(static_cast<ssl_ctx_st*>(ssl_context));
}

// ---------------------------------------------------------------- verbs

bool URLProcessorImpl::BeginVerb(const DispatcherUrl& url) {
  // Recorded before the stop check, so a verb refused because of stop_ still leaves last_url_
  // pointing at its URL.
  last_url_ = url.Url();
  // Once stop_ is set, no verb touches the handle. The state becomes kStoppedState and the start
  // step is skipped.
  if (stop_.load()) {
    state_ = kStoppedState;
    return false;
  }
  return true;
}

// Runs in this order: UseScope, BeginVerb, InitCurl, start. When Close is in progress, the scope
// is refused and the call returns without touching state_. A failed setup becomes kFailed without
// running start. Because start runs inside the scope, a concurrent Close waits for it to return.
void URLProcessorImpl::RunVerb(const DispatcherUrl& url, const Setup& setup,
                               const std::function<void()>& start) {
  UseScope use(this);
  if (!use || !BeginVerb(url)) return;
  if (!InitCurl(url, setup)) {
    state_ = kFailed;
    return;
  }
  start();
}

// Sets the body callback for every verb and adds the handle to the multi handle; nothing is
// transferred here. state_ takes the given state only after the handle was added. Otherwise it is
// kFailed, and the verb is logged only in the success path.
void URLProcessorImpl::StartTransfer(const char* verb, const std::string& range_text,
                                     State state) {
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlCallbacks::Receive);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  const CURLMcode code = curl_multi_add_handle(multi_, easy_);
  if (code != CURLM_OK) {
    KLOG(Fatal) << "curl_multi_add_handle returned " << static_cast<int>(code);
    state_ = kFailed;
    return;
  }
  // A get whose URL contains "Password=" is logged as a bare "get." with no URL at all, not even
  // the filtered one.
  if (std::strcmp(verb, "get") == 0 && last_url_.find("Password=") != std::string::npos) {
    KLOG(Info) << "get.";
  } else {
    KLOG(Info) << verb << " \"" << FilterOutTokensFromURL(last_url_) << "\"" << range_text << ".";
  }
  state_ = state;
}

void URLProcessorImpl::Get(const DispatcherUrl& url, bool use_auth, bool verify_ssl,
                           const Range& range, bool follow_redirects, const Headers& headers) {
  // The range travels as the extra header. GET is the only method for which InitCurl keeps
  // follow_redirects.
  const Setup setup{.method = "GET",
                    .use_auth = use_auth,
                    .verify_ssl = verify_ssl,
                    .follow_redirects = follow_redirects,
                    .headers = &headers,
                    .extra_header = RangeHeader(range)};
  RunVerb(url, setup, [&] {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    // The cookie engine, once per handle (it survives curl_easy_reset). It is
    // turned on with a cookie for a domain that cannot exist rather than with
    // an empty cookie file name: libcurl keeps the list of such file names
    // after the handle is gone.
    if (!cookies_enabled_) {
      // cookies_enabled_ is per processor, so the marker cookie is added once for the life of the
      // handle.
      curl_easy_setopt(easy_, CURLOPT_COOKIELIST, kCookieEngineCookie);
      cookies_enabled_ = true;
    }
    // The cookies are listed only after the handle has been added to the multi handle.
    StartTransfer("get", RangeText(range), kReading);
    curl_slist* cookies = nullptr;
    // Each entry is a Netscape cookie line with tab-separated fields: domain, tailmatch, path,
    // secure, expiry, name, value. For example, "example.com\tFALSE\t/\tTRUE\t0\tsid\tabc" gives
    // fields[0] "example.com" and fields[5] "sid", logged as "cookie: example.com sid=<masked>".
    if (curl_easy_getinfo(easy_, CURLINFO_COOKIELIST, &cookies) == CURLE_OK) {
      // Domain and name only: the values are secrets.
      for (curl_slist* c = cookies; c != nullptr; c = c->next) {
        std::vector<std::string_view> fields;
        std::string_view line(c->data);
        for (size_t start = 0;;) {
          const size_t tab = line.find('\t', start);
          // For the last field, tab is npos and substr takes the rest of the line. Otherwise the
          // field runs from start up to the tab.
          fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
          if (tab == std::string_view::npos) break;
          start = tab + 1;
        }
        // The marker cookie from kCookieEngineCookie is the only one skipped.
        if (fields.size() > 5 && fields[5] == "korvo_cookie_engine") continue;
        KLOG(Info) << "cookie: " << fields[0] << " " << (fields.size() > 5 ? fields[5] : "")
                   << "=<masked>";
      }
      // The list returned by CURLINFO_COOKIELIST belongs to the caller and is freed here.
      curl_slist_free_all(cookies);
    }
  });
}

void URLProcessorImpl::Delete(const DispatcherUrl& url, const Headers& headers, bool use_auth,
                              bool verify_ssl) {
  const Setup setup{
      .method = "DELETE", .use_auth = use_auth, .verify_ssl = verify_ssl, .headers = &headers};
  RunVerb(url, setup, [&] {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "DELETE");
    StartTransfer("delete", {}, kReading);
  });
}

// Sends a body held in memory. It is copied into body_ because libcurl keeps only the POSTFIELDS
// pointer, which must stay valid until the transfer ends, after the caller's view may be gone.
// POST uses libcurl's own method; any other method is sent as CURLOPT_CUSTOMREQUEST carrying the
// same fields.
void URLProcessorImpl::SendBody(const DispatcherUrl& url, const char* method, const char* verb,
                                bool use_auth, bool verify_ssl, std::string_view body,
                                const std::string& content_type, const Headers& headers) {
  // An empty type, or a processor that suppresses Content-Type, gives no extra header. InitCurl
  // then adds nothing, or the blank "Content-Type:" line.
  const std::string type_header = content_type.empty() || no_content_type_header_
                                      ? std::string()
                                      : "Content-Type: " + content_type;
  const Setup setup{.method = method,
                    .use_auth = use_auth,
                    .verify_ssl = verify_ssl,
                    .headers = &headers,
                    .extra_header = type_header};
  RunVerb(url, setup, [&] {
    body_.assign(body);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    // The explicit size makes libcurl send the whole body, including any NUL bytes, instead of
    // measuring it with strlen.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    if (std::strcmp(method, "POST") != 0) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method);
    StartTransfer(verb, {}, kReading);
  });
}

void URLProcessorImpl::Mkcol(const DispatcherUrl& url) {
  RunVerb(url, {.method = "MKCOL"}, [&] {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "MKCOL");
    StartTransfer("mkcol", {}, kReading);
  });
}

void URLProcessorImpl::Move(const DispatcherUrl& url, const Headers& headers) {
  RunVerb(url, {.method = "MOVE", .headers = &headers}, [&] {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "MOVE");
    StartTransfer("move", {}, kReading);
  });
}

// The WebDAV verbs below always use auth and TLS verification. The rvalue body is passed on as a
// view and copied by SendBody.
void URLProcessorImpl::Propfind(const DispatcherUrl& url, const Headers& headers,
                                std::string&& body) {
  SendBody(url, "PROPFIND", "propfind", true, true, body, "text/xml", headers);
}

void URLProcessorImpl::Proppatch(const DispatcherUrl& url, const Headers& headers,
                                 std::string&& body) {
  SendBody(url, "PROPPATCH", "proppatch", true, true, body, "application/xml", headers);
}

// Sends no caller headers, only the text/xml Content-Type.
void URLProcessorImpl::Proppath(const DispatcherUrl& url, std::string&& body) {
  SendBody(url, "PROPPATH", "proppath", true, true, body, "text/xml", {});
}

void URLProcessorImpl::Post(const DispatcherUrl& url, std::string_view body, bool use_auth,
                            const std::string& content_type, const Headers& headers) {
  SendBody(url, "POST", "post", use_auth, true, body, content_type, headers);
}

void URLProcessorImpl::Post(const DispatcherUrl& url, const utils::json::json_tree& tree,
                            bool use_auth, const Headers& headers) {
  SendBody(url, "POST", "post", use_auth, true, utils::json::ToString(tree, false),
           "application/json", headers);
}

void URLProcessorImpl::Post(const DispatcherUrl& url, const url_utils::PostParamsSet& params,
                            bool use_auth) {
  SendBody(url, "POST", "post", use_auth, true, params.GetString(),
           "application/x-www-form-urlencoded", {});
}

void URLProcessorImpl::Patch(const DispatcherUrl& url, const utils::json::json_tree& tree,
                             bool use_auth, const Headers& headers) {
  SendBody(url, "PATCH", "patch", use_auth, true, utils::json::ToString(tree, false),
           "application/json", headers);
}

void URLProcessorImpl::Patch(const DispatcherUrl& url, std::string_view body, bool use_auth,
                             const std::string& content_type, const Headers& headers) {
  SendBody(url, "PATCH", "patch", use_auth, true, body, content_type, headers);
}

void URLProcessorImpl::PutWithReply(const DispatcherUrl& url, std::string_view body, bool use_auth,
                                    const std::string& content_type, const Headers& headers) {
  SendBody(url, "PUT", "put", use_auth, true, body, content_type, headers);
}

// With an empty content type, SendBody adds no Content-Type line to this PUT.
void URLProcessorImpl::Put(const DispatcherUrl& url, bool use_auth, std::string body,
                           const Headers& headers) {
  SendBody(url, "PUT", "put", use_auth, true, body, {}, headers);
}

void URLProcessorImpl::Put(const DispatcherUrl& url, const utils::xml::xml_tree& tree,
                           bool use_auth, const Headers& headers) {
  SendBody(url, "PUT", "put", use_auth, true, utils::xml::ToString(tree), "application/xml",
           headers);
}

void URLProcessorImpl::Put(const DispatcherUrl& url, const utils::json::json_tree& tree,
                           bool use_auth) {
  SendBody(url, "PUT", "put", use_auth, true, utils::json::ToString(tree, false),
           "application/json", {});
}

// A streaming upload whose bytes are pulled through the Send callback. Its state kWriting hands
// them to Write, and reply receives the answer. follow_redirects is asked for, but InitCurl keeps
// it only for GET, so this PUT does not follow redirects.
void URLProcessorImpl::Put(const DispatcherUrl& url, uint64_t size, bool use_auth,
                           const Headers& headers, std::string* reply) {
  const Setup setup{
      .method = "PUT", .use_auth = use_auth, .follow_redirects = true, .headers = &headers};
  RunVerb(url, setup, [&] {
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    // Giving the size up front lets libcurl send Content-Length instead of a chunked body.
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlCallbacks::Send);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    reply_ = reply;
    StartTransfer("put", {}, kWriting);
  });
}

// A streaming POST of size bytes. No POSTFIELDS are set, so CURLOPT_POST with a read callback
// makes libcurl pull the body through Send.
void URLProcessorImpl::Post(const DispatcherUrl& url, uint64_t size, const Headers& headers,
                            bool use_auth, std::string* reply) {
  const Setup setup{.method = "POST",
                    .use_auth = use_auth,
                    .headers = &headers,
                    .extra_header = "Content-Type: application/octet-stream"};
  RunVerb(url, setup, [&] {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlCallbacks::Send);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    reply_ = reply;
    StartTransfer("post", {}, kWriting);
  });
}

// Uploads a local file. No read callback is set, so the engine reads with its default function on
// upload_file_. The state is kReading because Write never supplies the body.
void URLProcessorImpl::Post(const DispatcherUrl& url, const WString& local_file, bool use_auth,
                            std::function<void(int)> progress) {
  const Setup setup{.method = "POST",
                    .use_auth = use_auth,
                    .extra_header = "Content-Type: application/octet-stream"};
  RunVerb(url, setup, [&] {
    const std::string path = unicode::Utf16ToUtf8(local_file);
    uint64_t size = 0;
    int error = 0;
    upload_file_ = Platform::Default()->OpenForReading(path, &size, &error);
    // A file that cannot be opened is logged with the platform's error text. The state becomes
    // kFailed and the handle is never added.
    if (upload_file_ == nullptr) {
      KLOG(Fail) << "Failed open " << path << ": " << Platform::Default()->ErrorText(error);
      state_ = kFailed;
      return;
    }
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_READDATA, upload_file_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    // The progress callback is stored before the transfer starts, so the first XferInfo call can
    // already reach it.
    SetProgress(std::move(progress));
    KLOG(Info) << "post local file \"" << path << "\" on \"" << FilterOutTokensFromURL(last_url_)
               << "\"";
    StartTransfer("post", {}, kReading);
  });
}

// A POST with an empty body whose answer is then read, optionally limited to a range.
void URLProcessorImpl::PostAndRead(const DispatcherUrl& url, const Headers& headers, bool use_auth,
                                   const Range& range) {
  const Setup setup{.method = "POST",
                    .use_auth = use_auth,
                    .headers = &headers,
                    .extra_header = RangeHeader(range)};
  RunVerb(url, setup, [&] {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // A zero size together with empty POSTFIELDS sends "Content-Length: 0" rather than looking for
    // a read callback.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
    StartTransfer("post", RangeText(range), kReading);
  });
}

// A multipart form with no auth and no TLS verification, so the trust store is not installed.
// Because use_auth is false, a non-empty user_agent here replaces user_agent_.
void URLProcessorImpl::PostForm(const DispatcherUrl& url,
                                const std::vector<std::pair<std::string, std::string>>& fields,
                                const std::string& file_part_name, const std::string& file_content,
                                const std::string& user_agent) {
  const Setup setup{
      .method = "POST", .use_auth = false, .verify_ssl = false, .user_agent = user_agent};
  RunVerb(url, setup, [&] {
    // curl_mime_data copies each value. The mime tree is kept in form_ because libcurl needs it
    // until the transfer completes. The last part is the file, named "file.log", with content from
    // memory.
    curl_mime* mime = curl_mime_init(easy_);
    for (const auto& [name, contents] : fields) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, contents.data(), contents.size());
    }
    curl_mimepart* file = curl_mime_addpart(mime);
    curl_mime_name(file, file_part_name.c_str());
    curl_mime_filename(file, "file.log");
    curl_mime_data(file, file_content.data(), file_content.size());
    form_ = mime;
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime);
    StartTransfer("post", {}, kReading);
  });
}

// Each pair is a part name and a path; curl_mime_filedata makes libcurl read the part from that
// file when it sends.
void URLProcessorImpl::PostFiles(const DispatcherUrl& url,
                                 const std::vector<std::pair<std::string, std::string>>& files) {
  const Setup setup{.method = "POST",
                    .use_auth = false,
                    .verify_ssl = false,
                    .extra_header = "Content-Type: multipart/form-data"};
  RunVerb(url, setup, [&] {
    curl_mime* mime = curl_mime_init(easy_);
    for (const auto& [name, path] : files) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, name.c_str());
      curl_mime_filedata(part, path.c_str());
    }
    form_ = mime;
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime);
    StartTransfer("post", {}, kReading);
  });
}

// An SMTP send with one sender and a single recipient. The message is uploaded through Send and
// fed by Write, since the state is kWriting.
void URLProcessorImpl::PutEmail(const DispatcherUrl& url, const std::string& from,
                                const std::string& to) {
  RunVerb(url, {.method = "MAIL", .use_auth = false}, [&] {
    recipients_ = curl_slist_append(nullptr, to.c_str());
    // A failed list allocation is logged and fails the verb before the handle is added.
    if (recipients_ == nullptr) {
      KLOG(Fatal) << "Failed to add recipients.";
      state_ = kFailed;
      return;
    }
    curl_easy_setopt(easy_, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(easy_, CURLOPT_MAIL_RCPT, recipients_);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlCallbacks::Send);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    StartTransfer("mail", {}, kWriting);
  });
}

// A synchronous HEAD run on the calling thread with curl_easy_perform and a 30 s total limit,
// outside the multi handle. It returns STOPPED when refused or stopped, NETWORK_FAILED on setup or
// transfer failure, and OTHER_FAILED for any status but 200, including redirects, which are not
// followed.
URLProcessor::Result URLProcessorImpl::GetInfoBlocked(const DispatcherUrl& url, uint64_t* size,
                                                      bool use_auth) {
  UseScope use(this);
  if (!use || !BeginVerb(url)) return STOPPED;
  if (!InitCurl(url, {.method = "HEAD", .use_auth = use_auth})) return NETWORK_FAILED;
  curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 30L);
  KLOG(Info) << "head \"" << FilterOutTokensFromURL(last_url_) << "\".";
  const CURLcode code = curl_easy_perform(easy_);
  // The stop check comes after the transfer, so a stop during perform is reported as STOPPED even
  // when the perform itself returned CURLE_OK.
  Cleanup();
  if (stop_.load()) return STOPPED;
  if (code != CURLE_OK) return NETWORK_FAILED;
  long status = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    return NETWORK_FAILED;
  }
  last_response_code_ = static_cast<int>(status);
  if (status != 200) return OTHER_FAILED;
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // size may be null. An unknown length, reported as -1, is stored as 0.
  if (size) *size = length >= 0 ? static_cast<uint64_t>(length) : 0;
  return SUCCEEDED;
}
