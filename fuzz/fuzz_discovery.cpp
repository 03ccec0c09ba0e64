// Discovery datagrams into a registry. The input is a program: each byte op
// either hands one datagram (u16 length, bytes) to the decoder and, when it
// is accepted, to the registry's record, as heard through one of four host
// interfaces (bits 2 and 3 of op); or ages the registry by (op >> 2) + 1
// ticks (op & 3 == 3). Checks: an accepted datagram encodes back to one that
// decodes the same; every snapshot holds only entries with a slot under
// their own key; a registry left alone for a slot's lifetime ends up empty.
#include <cstddef>
#include <cstdint>

#include "discovery/datagram.h"
#include "discovery/registry.h"
#include "program.h"
#include "require.h"

using tarvo::discovery::decode_discovery_datagram;
using tarvo::discovery::DeviceRegistry;
using tarvo::discovery::encode_discovery_datagram;
using tarvo::discovery::InterfaceAddress;

namespace {

const InterfaceAddress kInterfaces[] = {
    {"127.0.0.1", 8, 1},
    {"10.1.2.3", 24, 2},
    {"192.168.1.5", 16, 3},
    {"172.16.0.9", 32, 4},
};

void check_snapshot(const DeviceRegistry& registry, std::optional<uint32_t>& seen) {
  const auto entries = registry.snapshot(seen);
  if (!entries) return;
  require(registry.version() != 0, "snapshot at version 0");
  for (const auto& [key, device] : *entries) {
    require(device.key == key, "entry under another key");
    require(device.primary || device.secondary, "entry without a slot");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Program program(data, size);
  DeviceRegistry registry;
  std::optional<uint32_t> seen;
  while (!program.done()) {
    const uint8_t op = program.byte();
    if ((op & 3) == 3) {
      for (int i = 0; i <= op >> 2; ++i) registry.expire_tick();
    } else {
      const auto bytes = program.chunk();
      const auto datagram = decode_discovery_datagram(bytes.data(), bytes.size());
      if (!datagram) continue;
      require(decode_discovery_datagram(encode_discovery_datagram(*datagram)) == datagram,
              "datagram does not survive encoding");
      registry.record(*datagram, kInterfaces[(op >> 2) & 3]);
    }
    check_snapshot(registry, seen);
  }
  constexpr uint64_t kLifetimeTicks = DeviceRegistry::kSlotLifetimeMs / DeviceRegistry::kTickMs;
  for (uint64_t i = 0; i < kLifetimeTicks; ++i) registry.expire_tick();
  std::optional<uint32_t> fresh;
  const auto left = registry.snapshot(fresh);
  require(!left || left->empty(), "entries outlive their slots");
  return 0;
}
