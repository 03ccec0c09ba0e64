// Building and reading the device's test-signal commands.
#include "link/commands.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <system_error>

namespace tarvo::link::cmd {

namespace {

// Turns test-signal commands into text and back: a verb, an optional module number behind a dot, a
// space and a signal word. Words and result texts sit in constant tables expanded from macro maps,
// with the enum value as index, so the order of a map matters. Building takes the word as given;
// parsing looks it up in the table and reports a result code. No state is kept between calls.
constexpr std::array<std::string_view, 4> kSignalWords = {
#define LINK_TEST_SIGNAL_WORD(name, word) word,
    LINK_TEST_SIGNAL_MAP(LINK_TEST_SIGNAL_WORD)
#undef LINK_TEST_SIGNAL_WORD
};

struct ResultInfo {
  const char* name;
  const char* description;
};

// Indexed by CommandResult, whose values count up from 0 in map order.
constexpr ResultInfo kResults[] = {
#define LINK_COMMAND_RESULT_INFO(name, text) {#name, text},
    LINK_COMMAND_RESULT_MAP(LINK_COMMAND_RESULT_INFO)
#undef LINK_COMMAND_RESULT_INFO
};

constexpr std::string_view kVerb = "test";
constexpr std::string_view kModuleVerb = "test.";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string_view test_signal_word(TestSignal signal) {
  const auto i = static_cast<std::size_t>(signal);
  return i < kSignalWords.size() ? kSignalWords[i] : std::string_view{};
}

std::optional<TestSignal> parse_test_signal(std::string_view word) {
  for (std::size_t i = 0; i < kSignalWords.size(); ++i) {
    if (kSignalWords[i] == word) return static_cast<TestSignal>(i);
  }
  return std::nullopt;
}

// A negative module leaves the number out: -1 gives "test word", 3 gives "test.3 word".
std::string test_command(int32_t module, std::string_view word) {
  std::string command(kVerb);
  if (module >= 0) {
    command += '.';
    command += std::to_string(module);
  }
  command += ' ';
  command += word;
  return command;
}

const char* command_result_name(CommandResult result) {
  return kResults[static_cast<std::size_t>(result)].name;
}
const char* command_result_description(CommandResult result) {
  return kResults[static_cast<std::size_t>(result)].description;
}

ParsedTestCommand parse_test_command(std::string_view text, uint32_t moduleCount) {
  ParsedTestCommand parsed;
  text = trim(text);
  const std::size_t blank = text.find(' ');
  parsed.verb = text.substr(0, blank);
  const std::string_view word = blank == std::string_view::npos ? "" : trim(text.substr(blank));
  // Another verb returns early with only verb filled in; result keeps its default.
  if (parsed.verb != kVerb && !parsed.verb.starts_with(kModuleVerb)) return parsed;
  // The word is checked before the module, so a command wrong in both reports BadSignal.
  const std::optional<TestSignal> signal = parse_test_signal(word);
  if (!signal) {
    parsed.result = CommandResult::BadSignal;
    return parsed;
  }
  if (parsed.verb != kVerb) {
    parsed.module = parsed.verb.substr(kModuleVerb.size());
    uint32_t module = 0;
    const char* end = parsed.module.data() + parsed.module.size();
    const auto [stop, error] = std::from_chars(parsed.module.data(), end, module);
    // from_chars stops at the first non-digit, so "test.1x" fails on stop != end, and a number
    // beyond 32 bits sets error. Indexes count from 0: with moduleCount 2, "test.2" is NoModule.
    // The INT32_MAX limit keeps the cast below from turning negative.
    if (parsed.module.empty() || error != std::errc{} || stop != end || module >= moduleCount ||
        module > static_cast<uint32_t>(INT32_MAX)) {
      parsed.result = CommandResult::NoModule;
      return parsed;
    }
    parsed.moduleIndex = static_cast<int32_t>(module);
  }
  parsed.result = CommandResult::Ok;
  parsed.signal = *signal;
  return parsed;
}

}  // namespace tarvo::link::cmd
