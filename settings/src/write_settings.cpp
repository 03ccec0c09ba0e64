#include "settings/settings.h"

std::string WriteSettingsDocument(pugi::xml_document& document, const DeviceSettings& edited,
                                  uint32_t channelCount) {
  (void)document; (void)edited; (void)channelCount;
  return {};
}
