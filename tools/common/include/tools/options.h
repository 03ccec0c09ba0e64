// Validators for the tools' numeric and address options. CLI11's own
// conversions let "-1" through as the largest unsigned value, saturate on
// overflow, read "010" as octal and take "nan" as a number; these refuse
// all of that with a one-line message that names the accepted range.
#pragma once

#include <cstdint>

#include <CLI/CLI.hpp>

namespace tarvo::tools {

// A decimal whole number from low to high, digits only. Rewrites the text
// to its plain decimal form, so CLI11's conversion afterwards reads the
// same value (attach with Option::transform).
CLI::Validator whole_number(uint64_t low, uint64_t high);

// A finite decimal number of seconds up to high; above low, or from low on
// when low_included.
CLI::Validator seconds(double low, double high, bool low_included);

// A dotted-decimal IPv4 address as inet_pton reads it.
CLI::Validator ipv4_address();

}  // namespace tarvo::tools
