// The device model catalogue: the fixed table of the maker's device type
// codes with their model names. The table is a compile-time constant, so it
// is complete before any thread starts and is never written afterwards; any
// thread may look codes up at any time without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvo::catalogue {

// One model of the maker's line. Only name is read by this system; group and
// port are carried as data.
struct DeviceModel {
  int32_t type;      // type code as devices report it, unique in the table
  const char* name;  // display name, static lifetime
  int32_t group;     // 0, or 14 to 21
  int32_t port;      // the model's service port
};

// The type code of the one model this client serves.
inline constexpr int32_t kTarvoDeviceType = 135223;

class DeviceCatalogue {
 public:
  // The process-wide catalogue (constant-initialised, no lazy set-up).
  static const DeviceCatalogue& instance();

  // The row of a type code, or nullptr when the code is not in the table.
  const DeviceModel* find(int32_t type) const;
  // The model name of a type code, or "" when it is unknown; never nullptr.
  // The same code always gives the same pointer.
  const char* device_model_name(int32_t type) const;
  bool device_type_known(int32_t type) const;

  // Every row, in the order of definition.
  std::span<const DeviceModel> rows() const;
};

// Look-ups on the process-wide catalogue. A code received as an unsigned
// 32-bit value is passed on bit for bit (static_cast<int32_t>).
const char* device_model_name(int32_t type);
bool device_type_known(int32_t type);

}  // namespace tarvo::catalogue
