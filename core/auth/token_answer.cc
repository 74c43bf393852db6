// AuthorizationController::ParseTokenAnswer: the token service's answer,
// read into a ResultInfo.

#include "core/auth/authorization_controller.h"

#include <cstdint>
#include <string>

#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/net/json_xml.h"
#include "core/net/log_masking.h"

namespace {

// The answer's error codes.
constexpr int kErrorInvalidAuthInfo = 3;
constexpr int kErrorTokenNotFound = 6;
constexpr int kErrorFirstFactor = 14;
constexpr int kErrorSecondFactor = 15;
constexpr int kErrorRateLimit = 16;
constexpr int kErrorInvalidAuthCode = 17;

// A body as it may reach a log line: token values masked, capped.
std::string BodyForLog(const std::string& body) {
  // Masking runs on the whole body before the cap is applied.
  return log_masking::CapForLog(log_masking::MaskJsonSecrets(body));
}

}  // namespace

// Every return stores the outcome in info->result and also returns it, so callers can use either
// one. A fatal parse leaves the fields read so far in |info|.
AuthorizationController::Result AuthorizationController::ParseTokenAnswer(
    const std::string& body, ResultInfo* info) {
  if (body.empty()) {
    KLOG(Fatal) << "Empty body on auth";
    return info->result = FATAL;
  }
  utils::json::json_tree tree;
  if (!utils::json::ParseQuietly(body, &tree)) {
    KLOG(Fatal) << "Failed parse auth json";
    return info->result = FATAL;
  }
  // Both a success answer and an error answer may carry tsa_token, so it is read before the
  // branch.
  info->error = tree.get<std::string>("error", "");
  info->tsa_token = tree.get<std::string>("tsa_token", "");
  // An answer with no "error" key, or an empty one, counts as success. An access token is still
  // required, while expires_in and refresh_token default to 0 and "".
  if (info->error.empty()) {
    info->access_token = tree.get<std::string>("access_token", "");
    info->expires_in = tree.get<uint32_t>("expires_in", 0);
    info->refresh_token = tree.get<std::string>("refresh_token", "");
    if (info->access_token.empty()) {
      KLOG(Fatal) << "Receive empty access token, body: \"" << BodyForLog(body) << "\"";
      return info->result = FATAL;
    }
    return info->result = SUCCEEDED;
  }

  // A missing error_code reads as 0 and so reaches the default case, which is fatal. captcha_url
  // is stored for every error, even where the case ignores it.
  const int error_code = tree.get<int>("error_code", 0);
  info->captcha_url = tree.get<std::string>("captcha_url", "");
  switch (error_code) {
    case kErrorInvalidAuthInfo:
      KLOG(Info) << "Invalid auth info.";
      TallyLogger::instance().SendError(error_code, "swa_error", "");
      return info->result = INVALID_AUTH_INFO;
    case kErrorFirstFactor:
      KLOG(Info) << "First step required";
      return info->result = FIRST_FACTOR;
    case kErrorSecondFactor: {
      KLOG(Info) << "Second step required with captchaUrl=\""
                 << log_masking::MaskUrls(info->captcha_url) << "\".";
      // A missing "totp" reads as 0, giving plain SECOND_FACTOR. For example, 1 gives
      // SECOND_FACTOR_WITH_TOTP, and 7 is fatal.
      const int totp = tree.get<int>("totp", 0);
      switch (totp) {
        case 0: return info->result = SECOND_FACTOR;
        case 1: return info->result = SECOND_FACTOR_WITH_TOTP;
        case 2: return info->result = SECOND_FACTOR_WITH_TOTP_NO_PHONE;
        default:
          KLOG(Fatal) << "Invalid totp value: " << totp << ".";
          return info->result = FATAL;
      }
    }
    case kErrorRateLimit:
      // Only this case writes info->timeout; in the other cases it keeps whatever the caller left
      // in it.
      info->timeout = tree.get<int64_t>("timeout", 0);
      KLOG(Fail) << "Auth Rate limit, timeout: " << info->timeout << ".";
      return info->result = RATE_LIMIT;
    case kErrorInvalidAuthCode:
      KLOG(Fail) << "Invalid auth_code.";
      return info->result = INVALID_AUTH_CODE;
    case kErrorTokenNotFound:
      KLOG(Fail) << "Token not found.";
      TallyLogger::instance().SendMetric("token_not_found", 1, "");
      return info->result = TOKEN_NOT_FOUND;
    // Only unknown codes log the masked body and report the code to TallyLogger.
    default:
      KLOG(Fatal) << "Receive error from server, body: " << BodyForLog(body);
      TallyLogger::instance().SendError(error_code, "swa_error", "");
      return info->result = FATAL;
  }
}
