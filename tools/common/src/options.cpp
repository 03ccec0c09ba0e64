// Option validators shared by the tools. Each message is one short line:
// what was given and what is accepted.
#include "tools/options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string>
#include <system_error>

#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

namespace tarvo::tools {
namespace {

// The shortest decimal that reads back as value ("86400", "0.5").
std::string shortest(double value) {
  char text[32];
  // The shortest form of any double fits in 32 characters, so the result's error code needs no
  // look.
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

}  // namespace

CLI::Validator whole_number(uint64_t low, uint64_t high) {
  const std::string range = "from " + std::to_string(low) + " to " + std::to_string(high);
  // The validator outlives this call, so the lambda holds copies of the bounds and the range text.
  // An empty string returned means accepted; any other text is the error.
  return CLI::Validator(
      [low, high, range](std::string& input) -> std::string {
        uint64_t value = 0;
        const char* end = input.data() + input.size();
        // For an unsigned value from_chars takes no sign, blank or prefix, and reports overflow
        // instead of saturating. It stops at the first foreign character: "12x" gives 12 with ptr
        // at the x, hence the comparison with end.
        const auto parsed = std::from_chars(input.data(), end, value);
        if (input.empty() || parsed.ec != std::errc{} || parsed.ptr != end || value < low ||
            value > high) {
          return input + " is not a whole number " + range;
        }
        // "010" was read as ten and becomes "10" here, so no leading zero is left to suggest
        // octal.
        input = std::to_string(value);
        return {};
      },
      range);
}

CLI::Validator seconds(double low, double high, bool low_included) {
  const std::string range = low_included ? "from " + shortest(low) + " to " + shortest(high)
                                         : "above " + shortest(low) + ", up to " + shortest(high);
  return CLI::Validator(
      [low, high, low_included, range](std::string& input) -> std::string {
        double value = 0.0;
        const char* end = input.data() + input.size();
        const auto parsed = std::from_chars(input.data(), end, value);
        // With low 0, the input "0" passes only when low_included is set.
        const bool above_low = low_included ? value >= low : value > low;
        // from_chars accepts "nan" and "inf" as numbers, so finiteness is tested separately.
        if (input.empty() || parsed.ec != std::errc{} || parsed.ptr != end ||
            !std::isfinite(value) || !above_low || value > high) {
          return input + " is not a number of seconds " + range;
        }
        return {};
      },
      range);
}

CLI::Validator ipv4_address() {
  return CLI::Validator(
      [](std::string& input) -> std::string {
        in_addr parsed{};
        // Returns 0 on success. The parsed address is dropped, and the text stays as typed.
        if (uv_inet_pton(AF_INET, input.c_str(), &parsed) != 0) {
          return input + " is not a dotted-decimal IPv4 address";
        }
        return {};
      },
      "IPv4");
}

}  // namespace tarvo::tools
