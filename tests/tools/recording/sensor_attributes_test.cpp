// A channel's sensor in the file: sensor_unit, sensor_sensitivity (float64)
// and sensor_label on its dataset while a sensor is set, none once it is
// cleared, and the values left as they came.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "recording/recording.h"
#include "sensors/sensors.h"

using tarvo::recording::ChannelInfo;
using tarvo::recording::Recording;

namespace sensor_attributes_test {

// A text attribute of the dataset, or nullopt when it has none.
std::optional<std::string> text_attribute(hid_t set, const char* name) {
  // H5Aexists gives 0 for no such attribute and a negative number on failure; both come out as
  // nullopt.
  if (H5Aexists(set, name) <= 0) return std::nullopt;
  hid_t attr = H5Aopen(set, name, H5P_DEFAULT);
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  char* value = nullptr;
  std::optional<std::string> out;
  // HDF5 allocates the string it reads, so it is copied into out first and then given back with
  // H5free_memory.
  if (H5Aread(attr, type, &value) >= 0 && value) out = value;
  if (value) H5free_memory(value);
  H5Tclose(type);
  H5Aclose(attr);
  return out;
}

// What the file holds of a channel's sensor. The optionals keep an absent attribute apart from an
// empty text or a 0, and float64 stays false when there is no sensitivity attribute.
struct Attributes {
  std::optional<std::string> unit, label;
  std::optional<double> sensitivity;
  bool float64 = false;
};

Attributes sensor_of(hid_t file, const std::string& path) {
  Attributes a;
  hid_t set = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
  if (set < 0) return a;
  a.unit = text_attribute(set, "sensor_unit");
  a.label = text_attribute(set, "sensor_label");
  if (H5Aexists(set, "sensor_sensitivity") > 0) {
    hid_t attr = H5Aopen(set, "sensor_sensitivity", H5P_DEFAULT);
    hid_t type = H5Aget_type(attr);
    // The stored type is checked apart from the value, because H5Aread converts to the double
    // asked for and would hide a float32 in the file.
    a.float64 = H5Tequal(type, H5T_IEEE_F64LE) > 0;
    double v = 0;
    if (H5Aread(attr, H5T_NATIVE_DOUBLE, &v) >= 0) a.sensitivity = v;
    H5Tclose(type);
    H5Aclose(attr);
  }
  H5Dclose(set);
  return a;
}

TEST(SensorAttributes, PresentWhileASensorIsSet) {
  char pattern[] = "sensor-attributes-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/r.h5";
  auto channel = [](int c, std::optional<tarvo::sensors::Sensor> sensor) {
    ChannelInfo i;
    const char* names[] = {"Tarvo 1234 A1", "Tarvo 1234 A2", "Tarvo 1234 A3"};
    const char* keys[] = {"k1", "k2", "k3"};
    i.name = names[c];
    i.unit = "mV";
    i.device = "Tarvo 1234";
    i.key = keys[c];
    i.samplingFrequency = 1000;
    i.sensor = std::move(sensor);
    return i;
  };
  // 0.1 + 0.2 is not the double 0.3 but its neighbour, so the exact comparison below fails if the
  // number passes through float32 or a short decimal text. The superscript two puts a character
  // outside ASCII in the unit.
  const tarvo::sensors::Sensor g{0.1 + 0.2, "m/s\u00b2", "ICP, bearing 2"};
  {
    // The recording lives only in this scope, so it is closed and gone before HDF5 opens the file
    // below.
    std::string error;
    std::unique_ptr<Recording> r = Recording::create_file(path, &error);
    ASSERT_TRUE(r) << error;
    const std::vector<float> values{1, 2, 3, 4};
    const double row[2] = {0, 1800000000.0};
    // A1 and A2 start with the sensor and A3 without, which leaves one sensor to clear, one kept
    // and one never set.
    for (int c = 0; c < 3; ++c)
      ASSERT_TRUE(r->append(c, channel(c, c < 2 ? std::optional(g) : std::nullopt), values.data(),
                            values.size(), row, 1));
    // A1's sensor is taken off while it records: its attributes go.
    r->describe(0, channel(0, std::nullopt));
    ASSERT_TRUE(r->close_flush()) << r->failure();
  }
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  struct Row {
    const char* dataset;
    bool sensor;
  } rows[] = {{"Tarvo_1234/A1", false}, {"Tarvo_1234/A2", true}, {"Tarvo_1234/A3", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dataset);
    const Attributes a = sensor_of(file, row.dataset);
    if (!row.sensor) {
      // An optional counts as true when it is present, whatever its value, so a single leftover
      // attribute fails the row.
      EXPECT_FALSE(a.unit || a.label || a.sensitivity);
      continue;
    }
    EXPECT_EQ(a.unit, g.unit);
    EXPECT_EQ(a.label, g.label);
    EXPECT_EQ(a.sensitivity, g.sensitivity);
    EXPECT_TRUE(a.float64);
  }
  H5Fclose(file);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace sensor_attributes_test
