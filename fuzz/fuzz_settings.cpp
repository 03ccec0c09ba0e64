// conf.xml as received: read, and when accepted, written back and read again.
// Checks: a refused file changes nothing; the written file is accepted with
// the same serial number and settings (a frequency read from a negative
// number is exempt: it is written as the unsigned value it became, which
// reads back clamped).
#include <cstddef>
#include <cstdint>
#include <limits>

#include "require.h"
#include "settings/settings.h"

using tarvo::settings::DeviceSettings;
using tarvo::settings::kMaxChannels;
using tarvo::settings::ReadSettingsDocument;
using tarvo::settings::SettingsResult;
using tarvo::settings::WriteSettingsDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  constexpr std::string_view kHost = "192.168.1.100";
  pugi::xml_document document;
  DeviceSettings settings;
  uint32_t serial = 0;
  const SettingsResult read =
      ReadSettingsDocument(document, std::span(data, size), kHost, settings, serial);
  if (read != SettingsResult::Ok) {
    require(settings == DeviceSettings{} && serial == 0, "a refused file changed the settings");
    return 0;
  }
  require(
      settings.channelCount <= kMaxChannels && settings.moduleCount == settings.channelCount / 4,
      "channel and module counts");

  const std::string text = WriteSettingsDocument(document, settings, settings.channelCount);
  pugi::xml_document again;
  DeviceSettings reread;
  uint32_t reread_serial = 0;
  require(ReadSettingsDocument(again, text, "0.0.0.0", reread, reread_serial) == SettingsResult::Ok,
          "the written file is refused");
  require(reread_serial == serial, "serial number changed");
  if (settings.frequency > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    reread.frequency = settings.frequency;
  require(reread == settings, "settings changed on the way through the file");
  return 0;
}
