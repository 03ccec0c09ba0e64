// Where the window finds the status-line message for an outcome of reading
// a device's settings: the settings library names and describes its
// outcomes, the window's string table holds the texts it shows.
#pragma once

#include "settings/settings.h"

// String-table identifier of the message for result; 0 (no message) for Ok.
unsigned SettingsResultMessageId(tarvo::settings::SettingsResult result);
