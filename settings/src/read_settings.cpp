// Reading a received conf.xml: parse, refuse what is not a Tarvo's file or
// is too large or too deep to write back, then take each setting the file
// supplies into a copy that replaces the caller's only on success.
#include <locale.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace tarvo::settings {

namespace {

// Numbers in conf.xml use a decimal point whatever locale the window has
// set, so reals are converted in the C locale.
locale_t CLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

// One value per channel in a comma-separated list: from the second value on,
// blanks (0x20 only) and a comma must come first, else the list ends there.
// convert(p, &end) reads one value at p; a value that cannot be read is 0
// and leaves end at p, so the walk stops at the next channel. Channels past
// the end of the list keep their values.
template <typename Convert, typename Apply>
void WalkList(const char* p, uint32_t count, Convert convert, Apply apply) {
  for (uint32_t k = 0; k < count; ++k) {
    if (k > 0) {
      while (*p == ' ') ++p;
      if (*p != ',') return;
      ++p;
    }
    char* end = const_cast<char*>(p);
    apply(k, convert(p, &end));
    p = end;
  }
}

// Bit i of mask for channel i, for the first count channels.
template <typename Apply>
void WalkMask(unsigned long long mask, uint32_t count, Apply apply) {
  for (uint32_t i = 0; i < count; ++i, mask >>= 1) apply(i, (mask & 1) != 0);
}

// Whether some node of the document lies more than limit levels below it.
// pugixml walks the tree without recursion, so any depth is safe to measure.
bool DeeperThan(pugi::xml_document& document, unsigned limit) {
  struct Walker final : pugi::xml_tree_walker {
    unsigned limit = 0;
    bool deeper = false;
    // depth() is 0 for the document's own children, that is at level 1.
    bool for_each(pugi::xml_node&) override {
      deeper = static_cast<unsigned>(depth()) >= limit;
      return !deeper;
    }
  } walker;
  walker.limit = limit;
  document.traverse(walker);
  return walker.deeper;
}

}  // namespace

SettingsResult ReadSettingsDocument(pugi::xml_document& document, std::string_view text,
                                    std::string_view host, DeviceSettings& settings,
                                    uint32_t& serialNumber) {
  if (text.size() > kMaxConfBytes) {
    document.reset();
    return SettingsResult::NotParsed;
  }
  if (document.load_buffer(text.data(), text.size()).status != pugi::status_ok)
    return SettingsResult::NotParsed;
  if (DeeperThan(document, kMaxConfDepth)) {
    document.reset();
    return SettingsResult::NotParsed;
  }

  const pugi::xml_attribute type = document.select_node("/Config/Device/@type").attribute();
  if (!type || type.as_int(0) != kConfDeviceType) return SettingsResult::WrongType;

  const pugi::xml_attribute serial = document.select_node("/Config/Device/@serial").attribute();
  if (!serial) return SettingsResult::NoSerial;

  // The file is accepted from here on, unless it claims more channels than a
  // Tarvo has. Work on a copy so that a refusal changes nothing.
  DeviceSettings read = settings;

  if (const pugi::xml_attribute addr =
          document.select_node("/Config/Device/Ethernet/@addr").attribute())
    read.address = WideFromUtf8(addr.as_string(""));
  else
    read.address = WideFromUtf8(host);

  if (const pugi::xml_node freq = document.select_node("/Config/Device/Freq").node())
    read.frequency = static_cast<uint32_t>(freq.text().as_int(25000));

  if (const pugi::xml_node count =
          document.select_node("/Config/Device/QuantityChannelADC").node()) {
    // A negative count reads as a huge one and is refused with it.
    read.channelCount = static_cast<uint32_t>(count.text().as_int(static_cast<int>(kMaxChannels)));
    if (read.channelCount > kMaxChannels) return SettingsResult::WrongType;
    read.moduleCount = read.channelCount >> 2;
  }
  const uint32_t channelCount = read.channelCount;
  auto& channels = read.channels;

  if (const pugi::xml_node mask = document.select_node("/Config/Device/Channel").node())
    WalkMask(mask.text().as_ullong(0), channelCount,
             [&](uint32_t i, bool on) { channels[i].enabled = on; });

  if (const pugi::xml_node mask = document.select_node("/Config/Device/HCPChannel").node())
    WalkMask(mask.text().as_ullong(0), channelCount,
             [&](uint32_t i, bool on) { channels[i].icp = on; });

  if (const pugi::xml_node list = document.select_node("/Config/Device/KodAmplify").node())
    WalkList(
        list.text().as_string(""), channelCount,
        [](const char* p, char** end) { return std::strtoul(p, end, 0); },
        [&](uint32_t k, unsigned long code) { channels[k].gain = code != 0 ? 30.0f : 1.0f; });

  if (const pugi::xml_node list = document.select_node("/Config/Device/DigitalResolChanADC").node())
    WalkList(
        list.text().as_string(""), channelCount,
        [](const char* p, char** end) { return strtof_l(p, end, CLocale()); },
        [&](uint32_t k, float volts) { channels[k].resolution = volts * 1000.0f; });

  settings = read;
  serialNumber = serial.as_uint(0);
  return SettingsResult::Ok;
}

}  // namespace tarvo::settings
