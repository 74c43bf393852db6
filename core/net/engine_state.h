#ifndef KORVO_CORE_NET_ENGINE_STATE_H_
#define KORVO_CORE_NET_ENGINE_STATE_H_

// The engine's process-wide state, shared by the files of core/net only.

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "core/infra/logger.h"

namespace net_internal {

// Never destroyed: requests may still run while static destructors do.
//
// Lock order, pair by pair:
//   perform_mutex before each of share_locks: libcurl takes the share's
//     locks inside curl_multi_perform, which URLProcessorImpl::PerformOnce
//     runs under perform_mutex; never the reverse: no code of ours takes a
//     share lock, libcurl does (ShareLockFunction), inside its own calls.
// Among share_locks the order is libcurl's. They come after whatever of ours
// is held around a libcurl call: perform_mutex, and URLProcessorImpl::mutex_
// (InitCurl sets CURLOPT_SHARE under it). The callbacks libcurl makes from
// inside its calls take only locks never held around a libcurl call
// (URLProcessorImpl::callback_mutex_, the trust store's, the log's), and a
// caller's progress function must do the same: no cycle closes through them.
// perform_mutex is taken with no lock of a processor's held. Under it run the
// engine's callbacks, with their locks above and a caller's progress
// function; no code of ours waits under it (the poll runs outside it).
struct EngineState {
  CURLSH* share = nullptr;  // Set once by GlobalOpen, cleared by GlobalClose.
  // One lock per shared data kind: share, DNS, TLS sessions, connections,
  // public suffix list. Each guards libcurl's shared data of its kind.
  std::mutex share_locks[5];
  // Around every curl_multi_perform: one engine pass at a time in the
  // process. Guards no member.
  std::mutex perform_mutex;
  std::atomic<bool> verify_disabled{false};
};

EngineState& Engine();

// Sets an option the exchange must not run without; false (logged) when the
// engine refuses it.
template <class Value>
bool RequireOption(CURL* easy, CURLoption option, Value value, const char* name) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code == CURLE_OK) return true;
  KLOG(Fail) << "Failed to set " << name << ": " << curl_easy_strerror(code) << ".";
  return false;
}

}  // namespace net_internal

#endif  // KORVO_CORE_NET_ENGINE_STATE_H_
