#include "settings/settings.h"

std::wstring WideFromUtf8(std::string_view text) { return std::wstring(text.begin(), text.end()); }
std::string Utf8FromWide(std::wstring_view text) { return std::string(text.begin(), text.end()); }
