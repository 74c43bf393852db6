// Feeds arbitrary bodies to the token service answer parser and to the
// masking of logged bodies. The parser gives one of its results and sets the
// same in the record; a result that carries tokens has an access token; the
// masked text of a JSON answer never holds the value of a token member that
// was a plain quoted string of at least 8 characters found once in it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/auth/authorization_controller.h"
#include "core/net/json_xml.h"
#include "core/net/log_masking.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::QuietLogger();
  const std::string body(reinterpret_cast<const char*>(data), size);
  AuthorizationController::ResultInfo info;
  const AuthorizationController::Result result =
      AuthorizationController::ParseTokenAnswer(body, &info);
  if (result != info.result) std::abort();
  if (std::string(ToString(result)) == "Invalid") std::abort();
  if (result == AuthorizationController::SUCCEEDED && info.access_token.empty()) std::abort();

  const std::string masked = log_masking::MaskJsonSecrets(body);
  // In JSON, quotes inside strings are escaped: this pattern can only be a
  // member name and its string value.
  utils::json::json_tree tree;
  if (body.empty() || !utils::json::ParseQuietly(body, &tree)) return 0;
  const std::string name = "\"access_token\":\"";
  const size_t at = body.find(name);
  if (at != std::string::npos) {
    const size_t begin = at + name.size();
    const size_t end = body.find('"', begin);
    if (end != std::string::npos && end - begin >= 8) {
      const std::string value = body.substr(begin, end - begin);
      if (value.find('\\') == std::string::npos && body.find(value) == begin &&
          body.find(value, begin + 1) == std::string::npos &&
          masked.find(value) != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
