#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include "settings/settings.h"

namespace tarvo::settings {

namespace {

// The child element of that name, appended at the end when there is none.
pugi::xml_node GetElement(pugi::xml_node parent, const char* name) {
  const pugi::xml_node child = parent.child(name);
  return child ? child : parent.append_child(name);
}

pugi::xml_attribute GetAttribute(pugi::xml_node node, const char* name) {
  const pugi::xml_attribute attribute = node.attribute(name);
  return attribute ? attribute : node.append_attribute(name);
}

// The child element's text becomes value: its first text node takes it and
// any later ones go. The reader takes only that first text node, but once a
// node between them (a processing instruction the parser dropped) is gone,
// texts left behind would be saved as one with the value and read back as a
// different one.
template <typename Value>
void SetText(pugi::xml_node device, const char* name, Value value) {
  pugi::xml_node element = GetElement(device, name);
  pugi::xml_text text = element.text();
  text.set(value);
  const pugi::xml_node kept = text.data();
  for (pugi::xml_node child = element.first_child(); child;) {
    const pugi::xml_node next = child.next_sibling();
    const bool isText = child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata;
    if (isText && child != kept) element.remove_child(child);
    child = next;
  }
}

// 0x and exactly 16 lower-case hexadecimal digits.
void SetMask(pugi::xml_node device, const char* name, unsigned long long mask) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", mask);
  SetText(device, name, text);
}

template <typename Bit>
unsigned long long BuildMask(uint32_t count, Bit bit) {
  unsigned long long mask = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (bit(i)) mask |= 1ull << i;
  return mask;
}

}  // namespace

std::string WriteSettingsDocument(pugi::xml_document& document, const DeviceSettings& edited,
                                  uint32_t channelCount) {
  const uint32_t count = std::min(channelCount, kMaxChannels);
  const auto& channels = edited.channels;

  // The Device element the reader checked. In a file with several top-level
  // elements this need not be the first one's child.
  const pugi::xml_node device = document.select_node("/Config/Device").node();

  GetAttribute(GetElement(device, "Ethernet"), "addr")
      .set_value(Utf8FromWide(edited.address).c_str());
  SetText(device, "Freq", edited.frequency);
  SetText(device, "QuantityChannelADC", edited.channelCount);
  SetMask(device, "Channel", BuildMask(count, [&](uint32_t i) { return channels[i].enabled; }));
  SetMask(device, "HCPChannel", BuildMask(count, [&](uint32_t i) { return channels[i].icp; }));

  // Channel 0's code is written even for no channels.
  std::string gains = channels[0].gain > 1.0f ? "1" : "0";
  for (uint32_t k = 1; k < count; ++k) gains += channels[k].gain > 1.0f ? ",1" : ",0";
  SetText(device, "KodAmplify", gains.c_str());

  std::ostringstream out;
  document.save(out, "  ", pugi::format_indent, pugi::encoding_auto);
  return std::move(out).str();
}

}  // namespace tarvo::settings
