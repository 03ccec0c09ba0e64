// The window's fixed lists, and the texts built from them.
#include "ui_dialog/panel_tables.h"

#include <cstdio>

// Maps positions in the window's two fixed lists to the values behind them, and builds the texts
// of the device list and status line. An index with no entry, such as -1 for no selection, gives a
// frequency of 0.
uint32_t FrequencyOfItem(int index) {
  if (index < 0 || static_cast<size_t>(index) >= kFrequencyItems.size()) return 0;
  return kFrequencyItems[static_cast<size_t>(index)].hertz;
}

// A frequency not in the table shows as the first item, the same as item 0 itself.
int FrequencyItemOf(uint32_t hertz) {
  for (size_t i = 0; i < kFrequencyItems.size(); ++i)
    if (kFrequencyItems[i].hertz == hertz) return static_cast<int>(i);
  return 0;
}

std::string TestCommand(int32_t module, int32_t choice) {
  if (choice < 0 || static_cast<size_t>(choice) >= kTestSignalItems.size())
    return tarvo::link::cmd::test_command(module, std::string_view{});
  return tarvo::link::cmd::test_command(module,
                                        kTestSignalItems[static_cast<size_t>(choice)].signal);
}

std::string DeviceListItem(std::string_view modelName, std::string_view address) {
  std::string item(modelName);
  item += " [";
  item += address;
  item += "]";
  return item;
}

std::string DeviceListCue(unsigned count) { return "(найдено: " + std::to_string(count) + ")"; }

std::optional<std::string> AddressOfItem(std::string_view item) {
  const size_t a = item.find('[');
  if (a == std::string_view::npos) return std::nullopt;
  // Searching from a + 2 demands at least one character between the brackets: in "Tarvo []" the
  // bracket is at 6, the search starts at 8, and nothing is returned.
  const size_t b = item.find(']', a + 2);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(item.substr(a + 1, b - a - 1));
}

std::string StreamHealthText(std::string_view connected, double valuesPerSecond, uint64_t gaps) {
  char figures[96];
  std::snprintf(figures, sizeof figures, " | %.0f знач./с, пропусков: %llu",
                valuesPerSecond < 0.0 ? 0.0 : valuesPerSecond,
                static_cast<unsigned long long>(gaps));
  std::string text(connected);
  text += figures;
  return text;
}
