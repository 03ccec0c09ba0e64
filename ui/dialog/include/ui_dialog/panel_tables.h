// The window's fixed lists and the texts it builds from them: sampling
// frequencies, test signals with their command words, device-list items.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/commands.h"

struct FrequencyItem {
  const char* caption;
  uint32_t hertz;
};

// Items of the frequency list, in order.
inline constexpr std::array<FrequencyItem, 5> kFrequencyItems{{
    {"25 кГц", 25000},
    {"50 кГц", 50000},
    {"100 кГц", 100000},
    {"200 кГц", 200000},
    {"400 кГц", 400000},
}};

// Frequency in Hz of a list index; 0 for any other index (none selected too).
uint32_t FrequencyOfItem(int index);
// List index showing a frequency; a frequency not in the list shows as item 0.
int FrequencyItemOf(uint32_t hertz);

struct TestSignalItem {
  const char* caption;
  tarvo::link::cmd::TestSignal signal;  // whose word the device command carries
};

// Items of the test-signal list, in order.
inline constexpr std::array<TestSignalItem, 4> kTestSignalItems{{
    {"откл", tarvo::link::cmd::TestSignal::Off},
    {"меандр", tarvo::link::cmd::TestSignal::Square},
    {"50 Ом", tarvo::link::cmd::TestSignal::Short},
    {"минус", tarvo::link::cmd::TestSignal::Negative},
}};

// "test.2 sqr" for module 2 and choice 1; "test off" for module -1 (every
// module) and choice 0. A choice outside the list adds no word.
std::string TestCommand(int32_t module, int32_t choice);

// Gains the gain box switches between.
inline constexpr float kUnitGain = 1.0f;
inline constexpr float kHighGain = 30.0f;

// "Tarvo [192.168.1.100]".
std::string DeviceListItem(std::string_view modelName, std::string_view address);
// "(найдено: 2)".
std::string DeviceListCue(unsigned count);
// The address between the first "[" and the first "]" after it; nothing when
// either is missing or the brackets hold nothing.
std::optional<std::string> AddressOfItem(std::string_view item);

// The connected message with the stream's health while streaming:
// "Подключен: Tarvo #1234 | 22400000 знач./с, пропусков: 0" for 22.4 M
// values a second and no sequence gap since Start.
std::string StreamHealthText(std::string_view connected, double valuesPerSecond, uint64_t gaps);
