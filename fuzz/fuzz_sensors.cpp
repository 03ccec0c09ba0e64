// The sensor table's file as found on disk: read, and written back and read
// again. Checks: every entry taken is a sound sensor on a channel of a
// device; a file refused whole gives no entry; what is written reads back
// as a sound file with the same entries, and is written again the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "require.h"
#include "sensors/sensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace ts = tarvo::sensors;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ts::Table table;
  const ts::Report report = ts::parse(text, table);
  for (const ts::Table::Entry& e : table.entries())
    require(e.channel >= 0 && e.channel < ts::kChannels &&
                ts::check_sensor(e.sensor) == ts::SensorFault::None,
            "an entry taken is no sound sensor");
  switch (report.result) {
    case ts::SensorsResult::NotJson:
    case ts::SensorsResult::NotTable:
    case ts::SensorsResult::TooLarge:
      require(table.empty(), "a file refused whole gave entries");
      break;
    default:
      break;
  }
  require((report.result == ts::SensorsResult::BadEntries) == !report.entries.empty() ||
              (report.result == ts::SensorsResult::Newer),
          "entries left out without saying so");

  const std::string written = ts::serialise(table);
  ts::Table again;
  const ts::Report reread = ts::parse(written, again);
  require(reread.result == ts::SensorsResult::Ok, "the written file is not sound");
  require(again == table, "entries changed on the way through the file");
  require(ts::serialise(again) == written, "the file is written differently the second time");
  return 0;
}
