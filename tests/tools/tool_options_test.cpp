// The tools' option validators on a CLI11 parser of their own, and the
// escaping of device text for a terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/options.h"
#include "tools/terminal.h"

namespace tarvo {
namespace {

// Parses "--value TEXT" with the validator; the value taken, or nullopt
// with the message when refused.
template <typename T>
std::optional<T> parse(const std::string& text, const CLI::Validator& validator, bool modifying,
                       std::string& message) {
  // A new parser for every call, so no option or earlier result carries over between rows.
  CLI::App app;
  T value{};
  CLI::Option* option = app.add_option("--value", value);
  // With transform, the text as the validator leaves it is what gets converted to T; check only
  // accepts or refuses, and the conversion sees the text as typed.
  if (modifying) {
    option->transform(validator);
  } else {
    option->check(validator);
  }
  try {
    app.parse(std::vector<std::string>{text, "--value"});  // CLI11 takes them reversed
  } catch (const CLI::ParseError& e) {
    // Reached when the validator refuses the text and also when conversion to T fails; on success
    // the caller's message is left untouched.
    message = e.what();
    return std::nullopt;
  }
  return value;
}

TEST(ToolOptions, WholeNumbers) {
  struct Row {
    std::string text;
    std::optional<uint64_t> value;
  };
  // Both ends of the range are taken and 65536, one past it, is not. Signs, spaces, hex, exponents
  // and fractions are refused even where the number they spell would fit, as with "+1" or "1e3".
  const Row rows[] = {
      {"0", 0},
      {"7", 7},
      {"010", 10},  // decimal, not octal
      {"65535", 65535},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.text + "\"");
    std::string message;
    const auto got = parse<uint64_t>(row.text, tools::whole_number(0, 65535), true, message);
    EXPECT_EQ(got, row.value) << message;
    // A refusal must carry the validator's own wording, so a bare conversion error from CLI11
    // would not pass.
    if (!row.value) {
      EXPECT_NE(message.find("is not a whole number from 0 to 65535"), std::string::npos)
          << message;
    }
  }
  // The full 64-bit range, into a 64-bit option.
  std::string message;
  // 2^64 - 1 is the largest value a uint64_t holds and comes back unchanged; one more must be
  // refused, not wrapped to 0 or clamped.
  EXPECT_EQ(
      parse<uint64_t>("18446744073709551615", tools::whole_number(0, UINT64_MAX), true, message),
      UINT64_MAX);
  EXPECT_EQ(
      parse<uint64_t>("18446744073709551616", tools::whole_number(0, UINT64_MAX), true, message),
      std::nullopt);
}

TEST(ToolOptions, Seconds) {
  struct Row {
    std::string text;
    bool low_included;
    std::optional<double> value;
  };
  // "0" stands twice because only low_included decides it. "nan" compares false with both limits,
  // so a plain range test would let it through, and "1e400" is beyond what a double can hold.
  const Row rows[] = {
      {"0.5", false, 0.5},
      {"100", false, 100.0},
      {"1e2", false, 100.0},
      {"0", false, std::nullopt},
      {"0", true, 0.0},
      {"-1", true, std::nullopt},
      {"100.5", true, std::nullopt},
      {"nan", true, std::nullopt},
      {"inf", true, std::nullopt},
      {"-inf", true, std::nullopt},
      {"1e400", true, std::nullopt},
      {"5s", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.text + "\"" + (row.low_included ? " from 0" : " above 0"));
    std::string message;
    const auto got =
        parse<double>(row.text, tools::seconds(0.0, 100.0, row.low_included), false, message);
    // Exact comparison works here because 0.5, 100 and 0 have exact binary forms.
    EXPECT_EQ(got, row.value) << message;
    if (!row.value) {
      EXPECT_NE(message.find(row.low_included ? "is not a number of seconds from 0 to 100"
                                              : "is not a number of seconds above 0, up to 100"),
                std::string::npos)
          << message;
    }
  }
}

TEST(ToolOptions, Ipv4Addresses) {
  for (const char* good : {"127.0.0.1", "0.0.0.0", "255.255.255.255"}) {
    SCOPED_TRACE(good);
    std::string message;
    EXPECT_EQ(parse<std::string>(good, tools::ipv4_address(), false, message), good) << message;
  }
  // Too few parts, an octet over 255, too many parts, host names, empty text and IPv6 are each
  // refused.
  for (const char* bad : {"nope", "127.0.0", "127.0.0.256", "1.2.3.4.5", "localhost", "", "::1"}) {
    SCOPED_TRACE(bad);
    std::string message;
    EXPECT_EQ(parse<std::string>(bad, tools::ipv4_address(), false, message), std::nullopt);
    EXPECT_NE(message.find("is not a dotted-decimal IPv4 address"), std::string::npos) << message;
  }
}

TEST(TerminalText, ControlBytesAreEscaped) {
  struct Row {
    std::string text;
    std::string shown;
  };
  // Newline and tab stay, while other control bytes and DEL become \x with two uppercase hex
  // digits. The backslash is escaped too, so device text spelling out \x1B cannot pass for an
  // escaped byte. The NUL row gives its length, 3 + 1 + 4 = 8, since a string built from the bare
  // literal would end at the NUL.
  const Row rows[] = {
      {"ok", "ok"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"\x1B[2J", "\\x1B[2J"},
      {"bell\a", "bell\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\r\x7F", "\\x0D\\x7F"},
      {"back\\slash", "back\\x5Cslash"},
      {"\xD0\x9E\xD0\xBA", "\xD0\x9E\xD0\xBA"},  // UTF-8 stays as it is
  };
  for (const Row& row : rows) {
    // Traced by the escaped form, which keeps raw escape bytes out of the trace.
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(tools::escape_controls(row.text), row.shown);
  }
}

}  // namespace
}  // namespace tarvo
