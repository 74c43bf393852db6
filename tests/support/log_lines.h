#ifndef KORVO_TESTS_SUPPORT_LOG_LINES_H_
#define KORVO_TESTS_SUPPORT_LOG_LINES_H_

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_watch.h"

namespace testing_env {

// The lines |watch| saw that come from the source file |source| ("" for
// every line), each as its level's letter, a blank and the message without
// time, place and thread: "E Invalid hash type.". The letters are the
// logger's tags: I (Info), V (Verbose), S (Special), W (Fail), E (Fatal).
inline std::vector<std::string> Messages(const LogWatch& watch, const std::string& source) {
  static const std::regex kLine(R"(^\[([IVSWE])\] \[[^\]]*\] (?: P\d+ )?(\S+):\d+ T\d+ (.*)$)");
  std::vector<std::string> messages;
  std::istringstream lines(watch.Text());
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, match, kLine)) continue;
    if (!source.empty() && match[2].str() != source) continue;
    messages.push_back(match[1].str() + " " + match[3].str());
  }
  return messages;
}

}  // namespace testing_env

#endif  // KORVO_TESTS_SUPPORT_LOG_LINES_H_
