// Helpers shared by the settings tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "settings/settings.h"

inline std::string ReadTextFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A conf.xml of a Tarvo, serial 7, with the given Device children.
inline std::string TarvoConf(const std::string& body) {
  return "<Config><Device type=\"37\" serial=\"7\">" + body + "</Device></Config>";
}

// A Tarvo's conf.xml whose Device holds a chain of empty elements reaching
// down to node level `levels` (Config is level 1, Device level 2), with the
// innermost holding `text` when that is not empty.
inline std::string NestedConf(unsigned levels, const std::string& text = "") {
  std::string open, close;
  for (unsigned level = 3; level <= levels; ++level) {
    open += "<N>";
    close += "</N>";
  }
  return TarvoConf(open + text + close);
}

// Every field alike, also those equality leaves out.
inline bool SameWhole(const tarvo::settings::DeviceSettings& a,
                      const tarvo::settings::DeviceSettings& b) {
  if (!(a == b) || a.moduleCount != b.moduleCount) return false;
  for (uint32_t i = 0; i < tarvo::settings::kMaxChannels; ++i) {
    const tarvo::settings::ChannelSettings& x = a.channels[i];
    const tarvo::settings::ChannelSettings& y = b.channels[i];
    if (x.index != y.index || x.module != y.module || x.subChannel != y.subChannel ||
        x.resolution != y.resolution)
      return false;
  }
  return true;
}
