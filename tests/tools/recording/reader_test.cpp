// The format 2 reader against files the library writes: what it lists of a
// file (devices, channels in the order made, gaps, sensors), slabs read
// back value for value across a gap, reads past the end refused, a channel
// cut short read as NaN, and the files it must refuse.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "recording/reader.h"
#include "recording/recording.h"

using tarvo::recording::ChannelInfo;
using tarvo::recording::DeviceInfo;
using tarvo::recording::ReaderDevice;
using tarvo::recording::Recording;
using tarvo::recording::RecordingReader;

namespace reader_test {

// Writes a small recording through the library before each test, then opens it with
// RecordingReader and compares what comes back with values worked out afresh from the same
// formulas. SetUp makes and closes the file, edit changes a dataset through plain HDF5, and open
// hands the result to the reader, so an edit has to come before open. The formulas count frames in
// the stream, gap included, while the file stores its frames without the gap; the tests convert
// between the two.
constexpr double kRate = 25000;
constexpr int64_t kStartNs = 1799000000LL * 1000000000;
constexpr size_t kBlock = 1000;  // frames
constexpr int kBlocks = 80;      // 40 before the gap, 40 after
constexpr uint64_t kGapFrames = 300;
const char* const kNames[] = {"B2", "A1", "A3"};  // made in this order

// Exact in a float: the largest sum, 2080299 for channel 2 at stream frame 80299, is below 2^24,
// and dividing by 8 loses nothing, so tests can compare for equality. Channels stay distinct as
// long as stream frames are under 1000000.
float value(int c, uint64_t frame) { return static_cast<float>(c * 1000000 + frame) / 8; }
// Block 39 starts at stream frame 39000 and block 40 at 40300, not 40000.
uint64_t stream_frame(int b) { return b * kBlock + (b >= 40 ? kGapFrames : 0); }

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-reader-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    path_ = dir_ + "/r.h5";
    std::string error;
    auto r = Recording::create_file(path_, &error);
    ASSERT_TRUE(r) << error;
    DeviceInfo device;
    device.typeCode = 37;
    device.serial = 1234;
    r->describe_device("Tarvo 1234", device, "<Config/>");
    for (int b = 0; b < kBlocks; ++b) {
      // One frame at kRate is 40000 ns. The time is that of the block's end, so block 0 ends 40 ms
      // after kStartNs and its first frame lies on kStartNs itself.
      const int64_t end = kStartNs + static_cast<int64_t>(stream_frame(b) + kBlock) * 40000;
      // Whole seconds and fraction are converted apart, because nanoseconds since 1970 are too
      // large for a double to hold exactly. The sum is still a double near 1.8e9, where neighbours
      // are about 240 ns apart.
      const double row[2] = {
          0, static_cast<double>(end / 1000000000) + static_cast<double>(end % 1000000000) / 1e9};
      for (int c = 0; c < 3; ++c) {
        ChannelInfo i;
        i.name = std::string("Tarvo 1234 ") + kNames[c];
        i.unit = "mV";
        i.device = "Tarvo 1234";
        i.key = "k" + std::to_string(c);
        i.samplingFrequency = static_cast<float>(kRate);
        std::vector<float> v(kBlock);
        for (size_t k = 0; k < kBlock; ++k) v[k] = value(c, stream_frame(b) + k);
        ASSERT_TRUE(r->append(c, i, v.data(), v.size(), row, 1));
      }
    }
    ASSERT_TRUE(r->close_flush());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs fn on the channel dataset of the file, open for writing.
  template <typename Fn>
  void edit(const char* channel, Fn&& fn) {
    hid_t file = H5Fopen(path_.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    hid_t set = H5Dopen2(file, (std::string("Tarvo_1234/") + channel).c_str(), H5P_DEFAULT);
    ASSERT_GE(set, 0);
    fn(set);
    // Both ids are closed before the test opens the file again: by default HDF5 keeps a file open
    // as long as an object in it is.
    H5Dclose(set);
    H5Fclose(file);
  }

  std::unique_ptr<RecordingReader> open() {
    std::string error;
    auto r = RecordingReader::open(path_, &error);
    // Expects rather than asserts, since gtest's ASSERT macros need a function returning void;
    // callers check the pointer before using it.
    EXPECT_TRUE(r) << error;
    return r;
  }

  std::string dir_;
  std::string path_;
};

void put_text(hid_t obj, const char* name, const char* text) {
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t a = H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(a, type, &text);
  H5Aclose(a);
  H5Sclose(space);
  H5Tclose(type);
}

void put_double(hid_t obj, const char* name, double v) {
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t a = H5Acreate2(obj, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(a, H5T_NATIVE_DOUBLE, &v);
  H5Aclose(a);
  H5Sclose(space);
}

TEST_F(ReaderTest, ListsTheDeviceItsChannelsInTheOrderMadeAndTheGap) {
  auto r = open();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->devices().size(), 1u);
  const ReaderDevice& d = r->devices()[0];
  EXPECT_EQ(d.group, "Tarvo_1234");
  EXPECT_EQ(d.name, "Tarvo 1234");
  EXPECT_EQ(d.serial, 1234);
  EXPECT_EQ(d.samplingFrequency, kRate);
  EXPECT_EQ(d.frames, kBlocks * kBlock);
  ASSERT_EQ(d.channels.size(), 3u);
  for (int c = 0; c < 3; ++c) {
    // By name the order would be A1, A3, B2, so a reader that sorts its channels fails here.
    EXPECT_EQ(d.channels[c].name, kNames[c]);
    EXPECT_EQ(d.channels[c].longName, std::string("Tarvo 1234 ") + kNames[c]);
    EXPECT_EQ(d.channels[c].unit, "mV");
    EXPECT_FALSE(d.channels[c].hasSensor);
  }
  ASSERT_EQ(d.gaps.size(), 1u);
  EXPECT_EQ(d.gaps[0].firstFrame, 40 * kBlock);
  EXPECT_EQ(d.gaps[0].framesMissing, kGapFrames);
  EXPECT_EQ(d.gaps[0].cause, 1);
  EXPECT_EQ(r->device("Tarvo_1234"), &d);
  EXPECT_EQ(r->device("Tarvo_9"), nullptr);
}

TEST_F(ReaderTest, SlabsOfAnySizeReadBackValueForValueAcrossTheGap) {
  auto r = open();
  ASSERT_TRUE(r);
  const ReaderDevice& d = r->devices()[0];
  std::string error;
  // 777 does not divide 80000, so its last slab is 746 frames, and its slab from 39627 straddles
  // the gap; the last size takes the whole file in one read.
  for (size_t slab : {size_t{1}, size_t{777}, size_t{32768}, size_t{kBlocks * kBlock}}) {
    SCOPED_TRACE(slab);
    std::vector<int64_t> times;
    std::vector<float> values;
    for (uint64_t at = 0; at < d.frames; at += slab) {
      const size_t n = std::min<uint64_t>(slab, d.frames - at);
      times.resize(n);
      values.resize(n);
      ASSERT_TRUE(r->read_times(d, at, times, &error)) << error;
      ASSERT_TRUE(r->read_values(d, d.channels[2], at, values, &error)) << error;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t frame = at + i;
        // File frame 39999 is also stream frame 39999, but 40000 is 40300: its value on channel 2
        // is 2040300 / 8 = 255037.5 and its time is 1.612 s after kStartNs.
        const uint64_t stream = frame + (frame >= 40 * kBlock ? kGapFrames : 0);
        ASSERT_EQ(values[i], value(2, stream)) << frame;
        // The writer's block times are doubles: good to a microsecond here.
        ASSERT_NEAR(static_cast<double>(times[i] - kStartNs), stream * 40000.0, 1000) << frame;
      }
    }
  }
}

TEST_F(ReaderTest, ReadsPastTheEndAreRefused) {
  auto r = open();
  ASSERT_TRUE(r);
  const ReaderDevice& d = r->devices()[0];
  // The end itself is a valid start for an empty read, one frame further is not. In the last row
  // first + count wraps round to 0, so a bounds check that merely adds the two would let it
  // through.
  const struct {
    uint64_t first;
    size_t count;
    bool ok;
  } rows[] = {{0, 0, true},
              {d.frames, 0, true},
              {d.frames - 1, 1, true},
              {d.frames - 1, 2, false},
              {d.frames + 1, 0, false},
              {~uint64_t{0}, 1, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.first) + " + " + std::to_string(row.count));
    std::vector<int64_t> times(row.count);
    std::vector<float> values(row.count);
    std::string error;
    EXPECT_EQ(r->read_times(d, row.first, times, &error), row.ok) << error;
    EXPECT_EQ(r->read_values(d, d.channels[0], row.first, values, &error), row.ok) << error;
  }
}

TEST_F(ReaderTest, AChannelCutShortReadsNaNPastItsEnd) {
  edit("A1", [](hid_t set) {
    const hsize_t n = 1500;
    ASSERT_GE(H5Dset_extent(set, &n), 0);
  });
  auto r = open();
  ASSERT_TRUE(r);
  const ReaderDevice& d = r->devices()[0];
  EXPECT_EQ(d.channels[1].frames, 1500u);
  std::vector<float> values(1000);
  std::string error;
  // The device keeps its 80000 frames though A1 has only 1500, so reading frames 1000 to 1999
  // succeeds, with 500 stored values and then 500 NaN.
  ASSERT_TRUE(r->read_values(d, d.channels[1], 1000, values, &error)) << error;
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(std::isnan(values[i]), i >= 500) << i;
  EXPECT_EQ(values[0], value(1, 1000));
}

TEST_F(ReaderTest, ASensorNeedsAUnitAndAUsableSensitivity) {
  const struct {
    const char* name;
    const char* unit;  // nullptr: no attribute
    double sensitivity;
    bool usable;
  } rows[] = {{"a unit and a sensitivity", "m/s²", 10.2, true},
              {"no unit", nullptr, 10.2, false},
              {"a sensitivity of 0", "g", 0, false},
              {"a sensitivity not finite", "g", INFINITY, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new recording for each row.
    TearDown();
    // The first pass replaces the recording gtest's own SetUp made, and gtest's TearDown removes
    // the last one. The attributes need a fresh file, since H5Acreate2 fails on a name that
    // exists.
    SetUp();
    edit("A3", [&](hid_t set) {
      if (row.unit) put_text(set, "sensor_unit", row.unit);
      put_double(set, "sensor_sensitivity", row.sensitivity);
      put_text(set, "sensor_label", "left bearing");
    });
    auto r = open();
    ASSERT_TRUE(r);
    const auto& a3 = r->devices()[0].channels[2];
    EXPECT_EQ(a3.hasSensor, row.usable);
    if (row.usable) {
      EXPECT_EQ(a3.sensor.unit, row.unit);
      EXPECT_EQ(a3.sensor.sensitivity, row.sensitivity);
      EXPECT_EQ(a3.sensor.label, "left bearing");
    }
  }
}

TEST_F(ReaderTest, FilesOfAnotherKindAreRefusedSayingWhy) {
  std::ofstream(dir_ + "/plain.txt") << "not HDF5";
  const struct {
    std::string path;
    const char* words;
  } rows[] = {{std::string(TARVO_FORMAT1_RECORD), "format 1; tarvo-cli convert"},
              {dir_ + "/plain.txt", "not an HDF5 file"},
              {dir_ + "/none.h5", "not an HDF5 file"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::string error;
    EXPECT_FALSE(RecordingReader::open(row.path, &error));
    // Only part of the message is matched; a missing file is expected to give the same words as
    // one that is not HDF5.
    EXPECT_NE(error.find(row.words), std::string::npos) << error;
  }
}

}  // namespace reader_test
