// What a stream takes from conf.xml: the frequency and the enabled channels.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "sim/simulator.h"

namespace tarvo::sim {

// A buffer that does not parse leaves the default frequency and enables every channel below
// kChannelCount; a missing element keeps the default for its own setting only.
StreamSettings stream_settings(const std::string& conf) {
  StreamSettings settings;
  uint32_t count = kChannelCount;
  uint64_t mask = ~uint64_t{0};
  pugi::xml_document document;
  if (document.load_buffer(conf.data(), conf.size())) {
    const pugi::xml_node device = document.child("Config").child("Device");
    if (const pugi::xml_node freq = device.child("Freq")) {
      settings.frequency = freq.text().as_uint(settings.frequency);
    }
    if (const pugi::xml_node quantity = device.child("QuantityChannelADC")) {
      count = std::min(quantity.text().as_uint(kChannelCount), kChannelCount);
    }
    if (const pugi::xml_node channel = device.child("Channel")) {
      // An absent element keeps all bits set, but an empty one gives 0 and so enables no channel.
      mask = channel.text().as_ullong(0);
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Bit i stands for channel i: mask 5 with count 4 gives channels 0 and 2.
    if (mask >> i & 1) settings.channels.push_back(i);
  }
  return settings;
}

}  // namespace tarvo::sim
