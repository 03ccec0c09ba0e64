// A recording read by another process while it is written: after each step
// of the writer (values, a flush, a channel described anew, a channel and a
// device made late, the device's settings), a reader that opens the file in
// SWMR read mode finds it whole, with every change made so far; and a
// writer killed after any of them leaves a file that opens the same way.
// The writer runs in a child process of its own, told each step through a
// pipe, since the library keeps one state per file within a process.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../recording_read.h"
#include "recording/reader.h"
#include "recording/recording.h"

using tarvo::recording::ChannelInfo;
using tarvo::recording::DeviceInfo;
using tarvo::recording::Recording;
using tarvo::recording::RecordingReader;

namespace tarvo::shared_reading_test {
namespace {

constexpr size_t kBlock = 4000;

ChannelInfo channel(const std::string& device, const std::string& name, const std::string& unit) {
  ChannelInfo c;
  c.device = device;
  c.name = device + " " + name;
  c.unit = unit;
  c.key = "4d200000025_" + name;
  c.samplingFrequency = 400000;
  c.state = 2;
  return c;
}

std::vector<float> ramp(size_t n, float from) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

// One step of the writer and what a reader must then find: at least so
// many values of each channel by key (the writer may hold the rest for a
// chunk), and the units of each.
struct Step {
  const char* name;
  std::function<void(Recording&, int)> write;
  std::map<std::string, size_t> atLeast;  // values by key
  std::map<std::string, std::string> units;
};

class SharedReading : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-shared-reading-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs steps in a child that writes path; after each, check(i) reads.
  // killAfter: the child is killed once that step is read (else it closes
  // the file at the end).
  void run(const std::string& path, const std::vector<Step>& steps,
           const std::function<void(size_t)>& check, size_t killAfter) {
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      ::close(done[0]);
      std::string error;
      auto r = Recording::create_file(path, &error);
      int i = 0;
      char c;
      while (r && ::read(go[0], &c, 1) == 1) {
        steps[static_cast<size_t>(i)].write(*r, i);
        // What the writer thread does once a recording's jobs are done.
        r->share();
        c = r->readable_while_written() ? 'y' : 'n';
        if (::write(done[1], &c, 1) != 1) break;
        ++i;
      }
      r.reset();
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].name);
      char c = 'g';
      ASSERT_EQ(::write(go[1], &c, 1), 1);
      ASSERT_EQ(::read(done[0], &c, 1), 1);
      EXPECT_EQ(c, 'y') << "the file is back in SWMR mode after the step";
      check(i);
      if (i == killAfter) {
        ::kill(child, SIGKILL);
        break;
      }
    }
    ::close(go[1]);
    ::close(done[0]);
    ::waitpid(child, nullptr, 0);
  }

  std::string dir_;
};

TEST_F(SharedReading, AReaderFindsEveryChangeWholeAndAKilledWriterLeavesAReadableFile) {
  const ChannelInfo a1 = channel("Tarvo 1234", "A1", "mV");
  ChannelInfo a1g = a1;
  a1g.unit = "g";
  const ChannelInfo a2 = channel("Tarvo 1234", "A2", "mV");
  const ChannelInfo b1 = channel("Tarvo 99", "B1", "mV");
  // Ten blocks of 10 ms per append, on times 0.01 s apart.
  auto blocks = [](Recording& r, const ChannelInfo& c, int32_t index, int round) {
    std::vector<float> v = ramp(10 * kBlock, static_cast<float>(round * 10 * kBlock));
    std::vector<double> rows;
    for (int b = 0; b < 10; ++b) {
      rows.push_back(static_cast<double>(b * kBlock));
      rows.push_back(1.7e9 + (round * 10 + b + 1) * 0.01);
    }
    r.append(index, c, v.data(), v.size(), rows.data(), 10);
  };
  const std::vector<Step> steps = {
      {"values and a flush",
       [&](Recording& r, int) {
         blocks(r, a1, 0, 0);
         r.flush();
       },
       {{a1.key, 32768}},
       {{a1.key, "mV"}}},
      {"the channel described anew",
       [&](Recording& r, int) {
         r.describe(0, a1g);
         blocks(r, a1g, 0, 1);
         r.flush();
       },
       {{a1.key, 65536}},
       {{a1.key, "g"}}},
      {"a channel and a device made late, and settings",
       [&](Recording& r, int) {
         blocks(r, a1g, 0, 2);
         blocks(r, a2, 1, 2);
         blocks(r, b1, 2, 0);
         r.describe_device("Tarvo 99", DeviceInfo{}, "<conf/>");
         r.flush();
       },
       // A2 begins at frame 80000, inside its dataset's third chunk.
       {{a1.key, 98304}, {a2.key, 3 * 32768 - 80000}, {b1.key, 32768}},
       {{a1.key, "g"}, {a2.key, "mV"}, {b1.key, "mV"}}},
      {"values only",
       [&](Recording& r, int) {
         blocks(r, a1g, 0, 3);
         blocks(r, a2, 1, 3);
         blocks(r, b1, 2, 1);
         r.flush();
       },
       {{a1.key, 131072}, {a2.key, 4 * 32768 - 80000}, {b1.key, 65536}},
       {{a1.key, "g"}, {a2.key, "mV"}, {b1.key, "mV"}}},
  };
  auto check = [&](const std::string& path, size_t i) {
    auto got = tarvo::testing::read_recording(path);
    ASSERT_EQ(got.size(), steps[i].atLeast.size());
    for (const auto& [key, least] : steps[i].atLeast) {
      SCOPED_TRACE(key);
      ASSERT_EQ(got.count(key), 1u);
      const auto& s = got.at(key);
      EXPECT_EQ(s.unit, steps[i].units.at(key));
      // One time per value, whole blocks described, and on frame i the
      // value i written there: NaN only before a channel's first value
      // and where the writer still holds a chunk's values.
      EXPECT_EQ(s.times.size(), s.values.size());
      size_t first = 0;
      while (first < s.values.size() && std::isnan(s.values[first])) ++first;
      size_t end = first;
      while (end < s.values.size() && !std::isnan(s.values[end])) ++end;
      EXPECT_GE(end - first, least);
      for (size_t v = first; v < end; ++v)
        ASSERT_EQ(s.values[v], static_cast<float>(v)) << "frame " << v;
      for (size_t v = end; v < s.values.size(); ++v)
        ASSERT_TRUE(std::isnan(s.values[v])) << "frame " << v;
      for (size_t r = 0; r < s.blocks.size(); r += 2)
        EXPECT_LE(s.blocks[r] + kBlock, static_cast<double>(s.values.size()));
    }
  };
  for (size_t killAfter = 0; killAfter <= steps.size(); ++killAfter) {
    SCOPED_TRACE("killed after step " + std::to_string(killAfter));
    const std::string path = dir_ + "/r" + std::to_string(killAfter) + ".h5";
    run(
        path, steps, [&](size_t i) { check(path, i); }, killAfter);
    // Killed or closed, the file opens as it was last read, or with more,
    // in the project's own reader too.
    check(path, std::min(killAfter, steps.size() - 1));
    std::string error;
    EXPECT_NE(RecordingReader::open(path, &error), nullptr) << error;
  }
}

}  // namespace
}  // namespace tarvo::shared_reading_test
