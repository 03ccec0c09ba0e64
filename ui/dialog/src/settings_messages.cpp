// Outcomes of reading settings mapped to the window's string table.
#include "ui_dialog/settings_messages.h"

#include "resources/resource.h"

using tarvo::settings::SettingsResult;

unsigned SettingsResultMessageId(SettingsResult result) {
  // No default: the compiler names any outcome added without its message.
  switch (result) {
    case SettingsResult::Ok:
      return 0;
    case SettingsResult::NotParsed:
      return IDS_BAD_FORMAT;
    case SettingsResult::WrongType:
      return IDS_BAD_DEVICE_TYPE;
    case SettingsResult::NoSerial:
      return IDS_BAD_SERIAL;
  }
  return 0;
}
