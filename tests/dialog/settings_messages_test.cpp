// The status-line message the window shows for each outcome of reading a
// device's settings.
#include "ui_dialog/settings_messages.h"

#include <gtest/gtest.h>
#include <cstddef>
#include <string>

#include "resources/resource.h"

using tarvo::settings::settings_result_message;
using tarvo::settings::settings_result_name;
using tarvo::settings::SettingsResult;

namespace settings_messages_test {

TEST(SettingsResultMessage, EveryRefusalShowsItsOwnTextFromTheStringTable) {
  EXPECT_EQ(SettingsResultMessageId(SettingsResult::Ok), 0u);
  EXPECT_EQ(SettingsResultMessageId(SettingsResult::WrongType), 109u);
  const SettingsResult refusals[] = {SettingsResult::NotParsed, SettingsResult::WrongType,
                                     SettingsResult::NoSerial};
  const unsigned ids[] = {108, 109, 110};
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    SCOPED_TRACE(settings_result_name(refusals[i]));
    const unsigned id = SettingsResultMessageId(refusals[i]);
    EXPECT_EQ(id, ids[i]);
    // The window shows what the settings library says of the refusal.
    const std::string* text = TarvoResources().FindString(id);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, settings_result_message(refusals[i]));
  }
}

}  // namespace settings_messages_test
