// Text commands of the device: the test signal per module.
#include <charconv>

#include "sim/simulator.h"

namespace tarvo::sim {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// "test off|sqr|short|neg" sets every module, "test.N WORD" module N
// (0 for module A). Replies "ok", or a line starting with "error:".
std::string handle_command(std::string_view command, TestMode (&modes)[kModuleCount]) {
  const std::string_view text = trim(command);
  const std::size_t blank = text.find(' ');
  const std::string_view verb = text.substr(0, blank);
  const std::string_view argument = blank == std::string_view::npos ? "" : trim(text.substr(blank));
  if (verb != "test" && !verb.starts_with("test.")) {
    return "error: unknown command '" + std::string(verb) + "'";
  }
  const std::optional<TestMode> mode = parse_test_mode(argument);
  if (!mode) return "error: test signal must be off, sqr, short or neg";
  if (verb == "test") {
    for (TestMode& m : modes) m = *mode;
    return "ok";
  }
  const std::string_view number = verb.substr(5);
  unsigned module = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), module);
  if (number.empty() || error != std::errc{} || end != number.data() + number.size() ||
      module >= kModuleCount) {
    return "error: no module '" + std::string(number) + "'";
  }
  modes[module] = *mode;
  return "ok";
}

}  // namespace tarvo::sim
