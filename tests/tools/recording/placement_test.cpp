// Channels' blocks placed on their device's one time axis, however the
// writer is handed them: channels in any order and lagging one another,
// blocks cut in two across appends, a channel that joins late or stops, a
// device of its own; and the time axis regular between gaps.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "../recording_read.h"
#include "recording/recording.h"

using tarvo::recording::ChannelInfo;
using tarvo::recording::Recording;

namespace placement_test {

constexpr double kRate = 25000;
constexpr int64_t kStartNs = 1799000000LL * 1000000000;
constexpr size_t kBlock = 100;  // frames per block

// The value channel c has at stream frame f.
float value(int c, uint64_t f) { return static_cast<float>(c * 1000000 + f); }

// Block b's time: the stream time just after its last frame; the stream
// skips 500 frames before block 6.
uint64_t first_frame(int b) { return static_cast<uint64_t>(b) * kBlock + (b >= 6 ? 500 : 0); }
double block_time(int b) {
  const int64_t end = kStartNs + static_cast<int64_t>(first_frame(b) + kBlock) * 40000;
  return static_cast<double>(end / 1000000000) + static_cast<double>(end % 1000000000) / 1e9;
}

ChannelInfo info(int c, const std::string& device = "Tarvo 1234") {
  ChannelInfo i;
  i.name = device + " A" + std::to_string(c + 1);
  i.unit = "mV";
  i.device = device;
  i.key = "k" + std::to_string(c) + device;
  i.samplingFrequency = static_cast<float>(kRate);
  return i;
}

// One append: channel, first block, blocks, and whether its last block is
// cut (its second half comes with the channel's next append).
struct Step {
  int channel;
  int firstBlock;
  int blocks;
  bool cutLast = false;
};

// Appends the steps' blocks to r. A cut block's first half goes with its
// step, the rest at the head of the channel's next step.
void run(Recording& r, const std::vector<Step>& steps) {
  std::vector<std::vector<float>> rest(8);
  for (const Step& s : steps) {
    std::vector<float> values = rest[static_cast<size_t>(s.channel)];
    rest[static_cast<size_t>(s.channel)].clear();
    std::vector<double> rows;
    for (int b = s.firstBlock; b < s.firstBlock + s.blocks; ++b) {
      rows.push_back(static_cast<double>(values.size()));
      rows.push_back(block_time(b));
      const bool cut = s.cutLast && b + 1 == s.firstBlock + s.blocks;
      for (size_t k = 0; k < kBlock; ++k) {
        const float v = value(s.channel, first_frame(b) + k);
        if (cut && k >= kBlock / 2)
          rest[static_cast<size_t>(s.channel)].push_back(v);
        else
          values.push_back(v);
      }
    }
    ASSERT_TRUE(r.append(s.channel, info(s.channel), values.data(), values.size(), rows.data(),
                         rows.size() / 2, !s.cutLast));
  }
}

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-placement-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

struct Row {
  const char* name;
  std::vector<Step> steps;
  // Per channel the blocks it has values on (every other frame reads NaN).
  std::vector<std::vector<int>> has;
};

TEST_F(PlacementTest, EveryChannelLinesUpWithTheDevicesTimes) {
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Row rows[] = {
      {"block by block, in channel order",
       {{0, 0, 5}, {1, 0, 5}, {2, 0, 5}, {0, 5, 5}, {1, 5, 5}, {2, 5, 5}},
       {all, all, all}},
      {"a channel a second behind the others",
       {{0, 0, 10}, {2, 0, 4}, {1, 0, 10}, {2, 4, 6}},
       {all, all, all}},
      {"the last channel first",
       {{2, 0, 3}, {0, 0, 3}, {1, 0, 3}, {2, 3, 7}, {1, 3, 7}, {0, 3, 7}},
       {all, all, all}},
      {"blocks cut in two across appends",
       {{0, 0, 3, true}, {1, 0, 2, true}, {0, 3, 7}, {1, 2, 8}, {2, 0, 10}},
       {all, all, all}},
      {"a channel that joins at the fourth block and one that stops at the eighth",
       {{0, 0, 10}, {1, 0, 8}, {2, 3, 7}},
       {all, {0, 1, 2, 3, 4, 5, 6, 7}, {3, 4, 5, 6, 7, 8, 9}}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_ + "/r" + std::to_string(n++) + ".h5";
    std::string error;
    auto r = Recording::create_file(path, &error);
    ASSERT_TRUE(r) << error;
    run(*r, row.steps);
    ASSERT_TRUE(r->close_flush());
    r.reset();

    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    hid_t group = H5Gopen2(file, "Tarvo_1234", H5P_DEFAULT);
    ASSERT_GE(group, 0);
    const auto times = tarvo::testing::read_rows<int64_t>(group, "time", H5T_NATIVE_INT64);
    ASSERT_EQ(times.size(), 10 * kBlock);
    // Frame i of the axis is stream frame first_frame(i / kBlock) + i % kBlock,
    // at its own time to the nanosecond (the double times of the blocks
    // land on the frame grid).
    for (size_t i = 0; i < times.size(); ++i) {
      const int b = static_cast<int>(i / kBlock);
      const int64_t want = kStartNs + static_cast<int64_t>(first_frame(b) + i % kBlock) * 40000;
      ASSERT_LE(std::llabs(times[i] - want), 250) << "frame " << i;
      if (i > 0 && i % kBlock != 0) {
        ASSERT_EQ(times[i] - times[i - 1], 40000) << "frame " << i;
      }
    }
    for (size_t c = 0; c < row.has.size(); ++c) {
      SCOPED_TRACE(c);
      const std::string name = "A" + std::to_string(c + 1);
      const auto values = tarvo::testing::read_rows<float>(group, name, H5T_NATIVE_FLOAT);
      ASSERT_EQ(values.size(), times.size());
      for (size_t i = 0; i < values.size(); ++i) {
        const int b = static_cast<int>(i / kBlock);
        const bool has = std::find(row.has[c].begin(), row.has[c].end(), b) != row.has[c].end();
        if (has) {
          ASSERT_EQ(values[i], value(static_cast<int>(c), first_frame(b) + i % kBlock))
              << "frame " << i;
        } else {
          ASSERT_TRUE(std::isnan(values[i])) << "frame " << i;
        }
      }
    }
    // One gap, where the stream skipped 500 frames.
    const auto blocks = tarvo::testing::read_blocks(group);
    ASSERT_EQ(blocks.size(), 10u);
    EXPECT_EQ(blocks[6].firstFrame, 6 * kBlock);
    H5Gclose(group);
    H5Fclose(file);
  }
}

// A second device's channels go to a group and a time axis of their own.
TEST_F(PlacementTest, TwoDevicesKeepTheirOwnAxes) {
  std::string error;
  auto r = Recording::create_file(dir_ + "/two.h5", &error);
  ASSERT_TRUE(r) << error;
  std::vector<float> v(kBlock, 1.0f);
  const double row0[2] = {0, block_time(0)};
  const double row1[2] = {0, block_time(1)};
  ASSERT_TRUE(r->append(0, info(0, "Tarvo 1234"), v.data(), v.size(), row0, 1));
  ASSERT_TRUE(r->append(1, info(0, "Tarvo 77"), v.data(), v.size(), row0, 1));
  ASSERT_TRUE(r->append(1, info(0, "Tarvo 77"), v.data(), v.size(), row1, 1));
  ASSERT_TRUE(r->close_flush());
  r.reset();
  auto all = tarvo::testing::read_recording(dir_ + "/two.h5");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["k0Tarvo 1234"].dataset, "Tarvo_1234/A1");
  EXPECT_EQ(all["k0Tarvo 1234"].times.size(), kBlock);
  EXPECT_EQ(all["k0Tarvo 77"].dataset, "Tarvo_77/A1");
  EXPECT_EQ(all["k0Tarvo 77"].times.size(), 2 * kBlock);
}

}  // namespace placement_test
