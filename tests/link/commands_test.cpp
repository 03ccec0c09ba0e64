// The device's test-signal commands: the texts the window sends and how the
// simulator reads them back.
#include "link/commands.h"

#include <gtest/gtest.h>
#include <utility>

namespace commands_test {

using tarvo::link::cmd::CommandResult;
using tarvo::link::cmd::TestSignal;

// Checks the test-signal command texts in both directions: building one from a module number and a
// signal, and parsing a text into result, verb, module and signal. Tables pin the exact spellings
// and the refusals, then a loop sends built commands through the parser. The parser is given this
// module count as its limit, so 0 to 13 are accepted and 14 is the first number refused.
constexpr uint32_t kModules = 14;

TEST(TestCommand, Texts) {
  struct Row {
    int32_t module;
    TestSignal signal;
    const char* text;
  };
  const Row rows[] = {
      {2, TestSignal::Square, "test.2 sqr"},
      {0, TestSignal::Negative, "test.0 neg"},
      {13, TestSignal::Short, "test.13 short"},
      {tarvo::link::cmd::kEveryModule, TestSignal::Off, "test off"},
      {-7, TestSignal::Square, "test sqr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(tarvo::link::cmd::test_command(row.module, row.signal), row.text);
  }
  // The window sends a choice outside its list as no word at all.
  EXPECT_EQ(tarvo::link::cmd::test_command(3, std::string_view{}), "test.3 ");
  EXPECT_EQ(tarvo::link::cmd::test_command(-1, std::string_view{}), "test ");
}

TEST(TestCommand, SignalWords) {
  const std::pair<TestSignal, const char*> words[] = {{TestSignal::Off, "off"},
                                                      {TestSignal::Square, "sqr"},
                                                      {TestSignal::Short, "short"},
                                                      {TestSignal::Negative, "neg"}};
  for (const auto& [signal, word] : words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(tarvo::link::cmd::test_signal_word(signal), word);
    EXPECT_EQ(tarvo::link::cmd::parse_test_signal(word), signal);
  }
  for (const char* other : {"", "OFF", "sqr ", "square", "of"})
    EXPECT_EQ(tarvo::link::cmd::parse_test_signal(other), std::nullopt) << other;
}

TEST(TestCommand, Reading) {
  struct Row {
    const char* text;
    CommandResult result;
    int32_t module;  // on Ok
    TestSignal signal;
    const char* verb;
    const char* moduleText;
  };
  const Row rows[] = {
      {"test.2 sqr", CommandResult::Ok, 2, TestSignal::Square, "test.2", "2"},
      {"test.13 neg", CommandResult::Ok, 13, TestSignal::Negative, "test.13", "13"},
      {"test off", CommandResult::Ok, tarvo::link::cmd::kEveryModule, TestSignal::Off, "test", ""},
      {" \ttest.0 short \r\n", CommandResult::Ok, 0, TestSignal::Short, "test.0", "0"},
      {"test  \tsqr", CommandResult::Ok, tarvo::link::cmd::kEveryModule, TestSignal::Square, "test",
       ""},
      {"test.007 off", CommandResult::Ok, 7, TestSignal::Off, "test.007", "007"},
      {"test.14 sqr", CommandResult::NoModule, 0, TestSignal::Off, "test.14", "14"},
      {"test.x sqr", CommandResult::NoModule, 0, TestSignal::Off, "test.x", "x"},
      {"test. sqr", CommandResult::NoModule, 0, TestSignal::Off, "test.", ""},
      {"test.+1 sqr", CommandResult::NoModule, 0, TestSignal::Off, "test.+1", "+1"},
      {"test.-1 sqr", CommandResult::NoModule, 0, TestSignal::Off, "test.-1", "-1"},
      {"test.1x sqr", CommandResult::NoModule, 0, TestSignal::Off, "test.1x", "1x"},
      {"test.99999999999 sqr", CommandResult::NoModule, 0, TestSignal::Off, "test.99999999999",
       "99999999999"},
      {"test.2 loud", CommandResult::BadSignal, 0, TestSignal::Off, "test.2", ""},
      {"test.2", CommandResult::BadSignal, 0, TestSignal::Off, "test.2", ""},
      {"test.99 loud", CommandResult::BadSignal, 0, TestSignal::Off, "test.99", ""},
      {"test sqr neg", CommandResult::BadSignal, 0, TestSignal::Off, "test", ""},
      {"testing off", CommandResult::UnknownCommand, 0, TestSignal::Off, "testing", ""},
      {"TEST off", CommandResult::UnknownCommand, 0, TestSignal::Off, "TEST", ""},
      {"reboot", CommandResult::UnknownCommand, 0, TestSignal::Off, "reboot", ""},
      {"", CommandResult::UnknownCommand, 0, TestSignal::Off, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const tarvo::link::cmd::ParsedTestCommand parsed =
        tarvo::link::cmd::parse_test_command(row.text, kModules);
    EXPECT_STREQ(tarvo::link::cmd::command_result_name(parsed.result),
                 tarvo::link::cmd::command_result_name(row.result));
    EXPECT_EQ(parsed.verb, row.verb);
    if (row.result == CommandResult::NoModule || row.result == CommandResult::Ok) {
      EXPECT_EQ(parsed.module, row.moduleText);
    }
    if (row.result == CommandResult::Ok) {
      EXPECT_EQ(parsed.moduleIndex, row.module);
      EXPECT_EQ(parsed.signal, row.signal);
    }
  }
}

// Whatever the window builds, the device reads as meant.
TEST(TestCommand, EveryBuiltCommandReadsBack) {
  for (int32_t module = tarvo::link::cmd::kEveryModule; module < static_cast<int32_t>(kModules);
       ++module) {
    for (TestSignal signal :
         {TestSignal::Off, TestSignal::Square, TestSignal::Short, TestSignal::Negative}) {
      const std::string text = tarvo::link::cmd::test_command(module, signal);
      SCOPED_TRACE(text);
      const tarvo::link::cmd::ParsedTestCommand parsed =
          tarvo::link::cmd::parse_test_command(text, kModules);
      ASSERT_EQ(parsed.result, CommandResult::Ok);
      EXPECT_EQ(parsed.moduleIndex, module);
      EXPECT_EQ(parsed.signal, signal);
    }
  }
}

TEST(TestCommand, ResultNamesAndDescriptions) {
  EXPECT_STREQ(tarvo::link::cmd::command_result_name(CommandResult::Ok), "Ok");
  EXPECT_STREQ(tarvo::link::cmd::command_result_description(CommandResult::Ok), "");
  EXPECT_STREQ(tarvo::link::cmd::command_result_name(CommandResult::NoModule), "NoModule");
  EXPECT_STREQ(tarvo::link::cmd::command_result_description(CommandResult::BadSignal),
               "test signal must be off, sqr, short or neg");
}

}  // namespace commands_test
