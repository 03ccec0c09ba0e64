// What reached a scripted data server (fake_server_ctrl.h, from the dialog's
// test support): the PutData values per channel, and their check against the
// simulator's generated signal.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bridge/server_table.h"
#include "fake_server_ctrl.h"
#include "sim/signal.h"

using ChannelValues = std::map<int32_t, std::vector<float>>;

// Values per channel that reached the data server after index first of its calls.
inline ChannelValues Received(const ServerScript& s, size_t first) {
  ChannelValues got;
  for (size_t i = first; i < s.calls.size(); ++i)
    if (s.calls[i].name == "PutData")
      got[s.calls[i].channel].insert(got[s.calls[i].channel].end(), s.calls[i].values.begin(),
                                     s.calls[i].values.end());
  return got;
}

// The first value of got that is not the generated one of its channel, frames
// counted from the stream's start at the feed's rate with the test signal
// off; empty when every value is as generated.
inline std::string FirstWrongValue(const ChannelValues& got,
                                   const tarvo::bridge::ServerChannelTable& feed,
                                   tarvo::sim::SampleFormat format) {
  const auto rate = static_cast<uint32_t>(std::lround(feed.sampleRate));
  for (const auto& [channel, values] : got) {
    const float sensitivity = feed.serverChannels[static_cast<size_t>(channel)].sensitivity;
    for (size_t f = 0; f < values.size(); ++f) {
      const float expected =
          static_cast<float>(tarvo::sim::expected_value(static_cast<uint32_t>(channel), f, rate,
                                                        tarvo::sim::TestMode::Off, format)) *
          sensitivity;
      if (values[f] != expected)
        return "channel " + std::to_string(channel) + " frame " + std::to_string(f) + ": " +
               std::to_string(values[f]) + " instead of " + std::to_string(expected);
    }
  }
  return {};
}
