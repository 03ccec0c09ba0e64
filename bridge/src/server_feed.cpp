// The one-thread feed's rebuild of its table.
#include "bridge/server_feed.h"

#include <cstdint>

#include "bridge/server_table.h"
#include "settings/settings.h"

using tarvo::settings::DeviceSettings;

namespace tarvo::bridge {

void ServerFeed::Rebuild(const DeviceSettings& settings, uint32_t serialNumber) {
  static_cast<ServerChannelTable&>(*this) = ServerChannelTable::Of(settings, serialNumber);
  ++generation;
}

}  // namespace tarvo::bridge
