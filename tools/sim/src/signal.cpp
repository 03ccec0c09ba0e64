// The words and names of the simulator's test modes and sample formats.
#include "sim/signal.h"

#include <string>

namespace tarvo::sim {

namespace {
constexpr std::string_view kFormatNames[] = {"I2", "I3", "I4"};
}  // namespace

std::string_view test_mode_word(TestMode mode) { return tarvo::link::cmd::test_signal_word(mode); }

std::optional<TestMode> parse_test_mode(std::string_view word) {
  return tarvo::link::cmd::parse_test_signal(word);
}

std::string_view format_name(SampleFormat format) { return kFormatNames[static_cast<int>(format)]; }

std::optional<SampleFormat> parse_format(std::string_view name) {
  for (int i = 0; i < 3; ++i) {
    if (kFormatNames[i] == name) return static_cast<SampleFormat>(i);
  }
  return std::nullopt;
}

}  // namespace tarvo::sim
