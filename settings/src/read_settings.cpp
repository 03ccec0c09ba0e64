#include "settings/settings.h"

SettingsResult ReadSettingsDocument(pugi::xml_document& document, std::string_view text,
                                    std::string_view host, DeviceSettings& settings,
                                    uint32_t& serialNumber) {
  (void)document; (void)text; (void)host; (void)settings; (void)serialNumber;
  return SettingsResult::NotParsed;
}
