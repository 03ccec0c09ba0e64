// The device's text commands, as link_query carries them: the test signal of
// one module or of every module. The window builds them and the simulator
// parses them with these functions, so both speak the same words. Pure text
// in and out, no link needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::link::cmd {

// The test signals a module can be switched to, with the word the command
// carries for each.
#define LINK_TEST_SIGNAL_MAP(X) \
  X(Off, "off")                 \
  X(Square, "sqr")              \
  X(Short, "short")             \
  X(Negative, "neg")

enum class TestSignal {
#define LINK_TEST_SIGNAL_ENUM(name, word) name,
  LINK_TEST_SIGNAL_MAP(LINK_TEST_SIGNAL_ENUM)
#undef LINK_TEST_SIGNAL_ENUM
};

// "off", "sqr", "short", "neg".
std::string_view test_signal_word(TestSignal signal);
// The signal of a word, compared exactly; nothing for any other text.
std::optional<TestSignal> parse_test_signal(std::string_view word);

// The module number of a command for every module at once.
inline constexpr int32_t kEveryModule = -1;

// "test.2 sqr" for module 2 (0 is module A) and "test off" for any module
// below 0 (every module). The word goes in as given, an empty one too.
std::string test_command(int32_t module, std::string_view word);
inline std::string test_command(int32_t module, TestSignal signal) {
  return test_command(module, test_signal_word(signal));
}

// Outcomes of reading a command: name, description.
#define LINK_COMMAND_RESULT_MAP(X)                           \
  X(Ok, "")                                                  \
  X(UnknownCommand, "unknown command")                       \
  X(BadSignal, "test signal must be off, sqr, short or neg") \
  X(NoModule, "no module")

enum class CommandResult {
#define LINK_COMMAND_RESULT_ENUM(name, text) name,
  LINK_COMMAND_RESULT_MAP(LINK_COMMAND_RESULT_ENUM)
#undef LINK_COMMAND_RESULT_ENUM
};

// "Ok", "UnknownCommand", ...
const char* command_result_name(CommandResult result);
// "unknown command", ...; "" for Ok.
const char* command_result_description(CommandResult result);

// A test command as read. Views point into the text given.
struct ParsedTestCommand {
  CommandResult result = CommandResult::UnknownCommand;
  std::string_view verb;                // the first word: "test", "test.2", or what stood there
  std::string_view module;              // what follows "test." in the verb; empty for "test"
  int32_t moduleIndex = kEveryModule;   // 0 for module A; kEveryModule for "test"; set on Ok
  TestSignal signal = TestSignal::Off;  // set on Ok
};

// Reads "test WORD" or "test.N WORD". Blanks and tabs around the command and
// a line end after it are ignored; the verb ends at the first blank. The
// verb is checked first (UnknownCommand), then the word (BadSignal), then N,
// which must be decimal digits only, naming a module below moduleCount
// (NoModule).
ParsedTestCommand parse_test_command(std::string_view text, uint32_t moduleCount);

}  // namespace tarvo::link::cmd
