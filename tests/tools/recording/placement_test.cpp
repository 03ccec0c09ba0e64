// Channels' blocks placed on their device's one time axis, however the
// writer is handed them: channels in any order and lagging one another,
// blocks cut in two across appends, a channel that joins late or stops, a
// device of its own; the time axis regular between gaps, and its whole
// chunks stored as the library's own filters store them.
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

namespace time_chunk_test {

// Raw bytes of chunk number k of a dataset of rank 1, as stored (filtered).
std::vector<unsigned char> stored_chunk(hid_t set, hsize_t chunkRows, hsize_t k) {
  hsize_t offset[1] = {k * chunkRows};
  hsize_t bytes = 0;
  if (H5Dget_chunk_storage_size(set, offset, &bytes) < 0) return {};
  std::vector<unsigned char> raw(static_cast<size_t>(bytes));
  uint32_t filters = 0;
  if (H5Dread_chunk(set, H5P_DEFAULT, offset, &filters, raw.data()) < 0 || filters != 0) return {};
  return raw;
}

// A recording file in a directory of its own, as the placement tests have.
class TimeChunkTest : public placement_test::PlacementTest {};

// A device's times at several rates, blocks of a size that does not divide
// a chunk: the axis reads back on the frame grid, and every chunk of it
// holds the bytes the library's shuffle and deflate filters make of the
// same times (written here through the library into a file of its own).
TEST_F(TimeChunkTest, WholeChunksOfTimesAreStoredAsTheLibrarysFiltersStoreThem) {
  struct Case {
    const char* name;
    double rate;
    size_t block;  // frames per block
    int blocks;
  };
  const Case cases[] = {
      {"400 kHz", 400000, 10000, 6},
      {"25 kHz", 25000, 4096, 9},
      {"3 kHz (a third of a nanosecond in each step)", 3000, 7000, 7},
  };
  constexpr int64_t kStartNs = 1799000000LL * 1000000000;
  constexpr hsize_t kTimeChunk = 16384;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/t" + std::to_string(n++) + ".h5";
    std::string error;
    auto r = Recording::create_file(path, &error);
    ASSERT_TRUE(r) << error;
    ChannelInfo info;
    info.name = "Tarvo 1234 A1";
    info.unit = "mV";
    info.device = "Tarvo 1234";
    info.key = "k0";
    info.samplingFrequency = static_cast<float>(c.rate);
    std::vector<float> values(c.block, 1.5f);
    const double nsPerFrame = 1e9 / c.rate;
    for (int b = 0; b < c.blocks; ++b) {
      const double endNs = static_cast<double>(b + 1) * static_cast<double>(c.block) * nsPerFrame;
      const double row[2] = {0, static_cast<double>(kStartNs / 1000000000) + endNs / 1e9};
      ASSERT_TRUE(r->append(0, info, values.data(), values.size(), row, 1));
    }
    ASSERT_TRUE(r->close_flush());
    r.reset();

    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    hid_t set = H5Dopen2(file, "Tarvo_1234/time", H5P_DEFAULT);
    ASSERT_GE(set, 0);
    const auto times =
        tarvo::testing::read_rows<int64_t>(file, "Tarvo_1234/time", H5T_NATIVE_INT64);
    const size_t frames = c.block * static_cast<size_t>(c.blocks);
    ASSERT_EQ(times.size(), frames);
    for (size_t i = 0; i < frames; ++i) {
      const double want = static_cast<double>(kStartNs) + static_cast<double>(i) * nsPerFrame;
      ASSERT_LE(std::fabs(static_cast<double>(times[i]) - want), 300) << "frame " << i;
    }

    // The same times through the library's filter pipeline.
    const std::string refPath = dir_ + "/ref" + std::to_string(n) + ".h5";
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_V110);
    hid_t ref = H5Fcreate(refPath.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    ASSERT_GE(ref, 0);
    hsize_t dims[1] = {frames}, maxDims[1] = {H5S_UNLIMITED}, chunk[1] = {kTimeChunk};
    hid_t space = H5Screate_simple(1, dims, maxDims);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, chunk);
    H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, 1);
    hid_t refSet = H5Dcreate2(ref, "time", H5T_STD_I64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(refSet, 0);
    ASSERT_GE(H5Dwrite(refSet, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, times.data()), 0);
    for (hsize_t k = 0; k < frames / kTimeChunk; ++k) {
      const auto mine = stored_chunk(set, kTimeChunk, k);
      ASSERT_FALSE(mine.empty()) << "chunk " << k;
      EXPECT_EQ(mine, stored_chunk(refSet, kTimeChunk, k)) << "chunk " << k;
    }
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Dclose(refSet);
    H5Fclose(ref);
    H5Dclose(set);
    H5Fclose(file);
  }
}

}  // namespace time_chunk_test
