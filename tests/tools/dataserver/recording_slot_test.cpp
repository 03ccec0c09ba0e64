// A recording slot and the rules it is weighed by: how often recordings
// may begin, when the disk is too full for them and what is kept free on
// it, and a backlog that refuses values in whole runs while the writer is
// held up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "dataserver/data_server.h"
#include "recording/recording.h"
#include "recording/recording_writer.h"
#include "recording_slot.h"
#include "shared.h"

using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchValue;
using tarvo::bridge::DispatchWriter;
using tarvo::dataserver::Clock;
using tarvo::dataserver::DataServerDiskReserve;
using tarvo::dataserver::RecordingSlot;
using tarvo::dataserver::TokenBucket;
using tarvo::recording::ChannelInfo;
using tarvo::recording::Recording;
using tarvo::recording::RecordingWriter;
using tarvo::recording::WriterThread;

namespace recording_slot_test {

using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::kDispatchPutData;
using tarvo::dataserver::Clock;
using tarvo::dataserver::TokenBucket;

TEST(RecordingRate, ABurstThenOneEveryFiveSecondsPerClientAndTwoASecondForAll) {
  const Clock::time_point t0 = Clock::now();
  TokenBucket all, client;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tarvo::dataserver::take_recording(all, client, t0)) << i;
  EXPECT_FALSE(tarvo::dataserver::take_recording(all, client, t0));
  EXPECT_FALSE(tarvo::dataserver::take_recording(all, client, t0 + std::chrono::seconds(4)));
  EXPECT_TRUE(tarvo::dataserver::take_recording(all, client, t0 + std::chrono::seconds(9)));

  // All clients together: 32 at once, then two a second.
  TokenBucket shared;
  std::vector<TokenBucket> clients(40);
  int taken = 0;
  for (TokenBucket& c : clients) taken += tarvo::dataserver::take_recording(shared, c, t0);
  EXPECT_EQ(taken, 32);
  const Clock::time_point t1 = t0 + std::chrono::seconds(1);
  taken = 0;
  for (TokenBucket& c : clients) taken += tarvo::dataserver::take_recording(shared, c, t1);
  EXPECT_EQ(taken, 2);
}

TEST(DiskWatch, TooFullOnlyBelowWhatIsKeptFreeOnADiskLookedAt) {
  struct {
    uint64_t free, total, keep;
    bool full;
  } rows[] = {{100, 1000, 0, false},
              {100, 1000, 100, false},
              {99, 1000, 100, true},
              {0, 0, 100, false}};  // not looked at yet
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.free << " of " << row.total << ", keep " << row.keep);
    EXPECT_EQ(tarvo::dataserver::disk_too_full({row.free, row.total}, row.keep), row.full);
  }
}

// 2 % of the disk, never more than 1 GiB, nothing on a disk not told.
TEST(DiskWatch, KeepsAFiftiethOfTheDiskFreeUpToAGibibyte) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct {
    uint64_t total, keep;
  } rows[] = {{0, 0},
              {49, 0},
              {1000, 20},
              {10 * kGiB, 10 * kGiB / 50},
              {50 * kGiB, kGiB},
              {4000 * kGiB, kGiB}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.total);
    EXPECT_EQ(tarvo::dataserver::disk_reserve(row.total), row.keep);
  }
  // The build tree's disk is told: some bytes, within the bound.
  const uint64_t here = DataServerDiskReserve(".");
  EXPECT_GT(here, 0u);
  EXPECT_LE(here, kGiB);
  EXPECT_EQ(DataServerDiskReserve("no-such-directory-here"), 0u);
}

// Keeps what the slot tells of its recordings; the writers it gets finish.
class KeepRecordings {
 public:
  void recording_began(const std::string& path) { began.push_back(path); }
  void recording_ended(std::unique_ptr<RecordingWriter> writer) {
    ended.push_back(std::move(writer));
  }
  std::vector<std::string> began;
  std::vector<std::unique_ptr<RecordingWriter>> ended;
};

// A PutData's values, parsed from a frame as a connection gets them.
struct Values {
  explicit Values(size_t n) {
    std::vector<float> v(n, 0.5f);
    DispatchWriter w;
    w.begin(DispatchKind::Call, kDispatchPutData, 1);
    w.add_float_array(v.data(), v.size());
    std::span<const uint8_t> out = w.finish();
    bytes.assign(out.begin(), out.end());
    EXPECT_EQ(dispatch_parse(bytes, &frame), DISPATCH_FRAME_OK);
  }
  const DispatchValue& value() const { return frame.values[0]; }
  std::vector<uint8_t> bytes;
  DispatchFrame frame;
};

// A job that holds the writer thread up until it is let go, and tells when
// the thread has come to it.
struct Gate {
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  std::function<void(Recording&)> job() {
    return [this, go = released](Recording&) {
      reached.set_value();
      go.wait();
    };
  }
};

// While the writer thread is held up, a recording past its bound, or all
// recordings past theirs, refuse values. A recording past its own bound
// takes them again only once its backlog is down to half, so its refusals
// come as whole runs; below the bound of all, values are taken as soon as
// they fit.
TEST(RecordingSlot, RefusesWhileTheDiskFallsBehind) {
  constexpr size_t kBound = size_t{1} << 20;
  constexpr size_t kMany = size_t{1} << 30;
  struct {
    const char* name;
    size_t perRecording, all;
    bool takenAboveHalf;  // once the backlog is between half and the bound
  } rows[] = {{"its own bound", kBound, kMany, false}, {"the bound of all", kMany, kBound, true}};
  char pattern[] = "recording-slot-test-XXXXXX";  // in the build tree, where the test runs
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = std::filesystem::absolute(pattern).string();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriterThread thread;
    tarvo::dataserver::RecordingPlace place{&thread, dir, row.perRecording, row.all};
    tarvo::dataserver::Log log(nullptr);
    KeepRecordings owner;
    std::vector<ChannelInfo> channels(1);
    {
      tarvo::dataserver::RecordingSlot slot(
          place, log, 3, tarvo::dataserver::RecordingSlot::Owner(owner), channels);
      ASSERT_TRUE(slot.open());
      slot.resize(channels.size());
      // Jobs of another recording hold the one writer thread up: before
      // the slot's first values, and again after an eighth of the bound.
      std::string error;
      std::unique_ptr<RecordingWriter> blocker =
          RecordingWriter::open(thread, dir, "blocker", &error);
      ASSERT_TRUE(blocker) << error;
      Gate first, second;
      blocker->post(first.job());

      const Values block(4000);  // 16 kB of values
      double t = 0;
      for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(slot.admits(0, 4000)) << i;
        slot.add(0, t += 0.01, block.value());
      }
      slot.hand_over_all();
      blocker->post(second.job());
      int taken = 0;
      while (taken < 1000 && slot.admits(0, 4000)) {
        slot.add(0, t += 0.01, block.value());
        ++taken;
      }
      // The bound is met: refused, and refused again.
      EXPECT_GT(taken, 8);
      EXPECT_LT(taken, 1000);
      EXPECT_FALSE(slot.admits(0, 4000));
      // The first eighth is written: more than half is still waiting.
      first.release.set_value();
      second.reached.get_future().wait();
      EXPECT_EQ(slot.admits(0, 4000), row.takenAboveHalf);
      second.release.set_value();
      thread.drain();
      EXPECT_TRUE(slot.admits(0, 4000));
      blocker->finish();
      slot.close();
    }
    thread.drain();
    EXPECT_EQ(owner.began.size(), 1u);
    ASSERT_EQ(owner.ended.size(), 1u);
    EXPECT_FALSE(owner.ended[0]->failed()) << owner.ended[0]->failure();
    owner.ended.clear();
  }
  std::filesystem::remove_all(dir);
}

// Seconds of the stream at 4 bytes a value, from every channel with a
// usable sampling frequency, never below the floor.
TEST(BacklogBound, SecondsOfTheStreamAtLeastTheFloor) {
  constexpr size_t kMiB = size_t{1} << 20;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    const char* name;
    std::vector<float> hz;
    double seconds;
    size_t floor, bound;
  } rows[] = {
      {"not described", {0, 0, 0}, 2, 32 * kMiB, 32 * kMiB},
      {"slow device under the floor", {25000, 25000, 25000, 25000}, 2, 32 * kMiB, 32 * kMiB},
      {"full device at the top rate", std::vector<float>(56, 400000), 2, 32 * kMiB, 179200000},
      {"half the channels off", {400000, 0, 400000, 0}, 2, 0, 6400000},
      {"longer", {400000}, 5, 0, 8000000},
      {"no seconds", {400000}, 0, kMiB, kMiB},
      {"unusable frequencies add nothing", {nan, inf, -400000, 100000}, 2, 0, 800000},
      {"beyond reason stays in range", {3e38f, 3e38f}, 2, 0, size_t{1} << 62},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ChannelInfo> channels(row.hz.size());
    for (size_t c = 0; c < row.hz.size(); ++c) channels[c].samplingFrequency = row.hz[c];
    EXPECT_EQ(tarvo::dataserver::backlog_bound(channels, row.seconds, row.floor), row.bound);
  }
}

// A recording in a slot whose writer is held up by another recording's job
// until the test lets it go.
class HeldSlot {
 public:
  HeldSlot(const std::string& dir, tarvo::dataserver::RecordingPlace place,
           std::vector<ChannelInfo> channels)
      : place_(place), channels_(std::move(channels)) {
    place_.thread = &thread_;
    place_.dir = dir;
    slot_ = std::make_unique<tarvo::dataserver::RecordingSlot>(
        place_, log_, 3, tarvo::dataserver::RecordingSlot::Owner(owner_), channels_);
    EXPECT_TRUE(slot_->open());
    slot_->resize(channels_.size());
    std::string error;
    blocker_ = RecordingWriter::open(thread_, dir, "blocker", &error);
    EXPECT_TRUE(blocker_) << error;
    blocker_->post(gate_.job());
    gate_.reached.get_future().wait();
  }
  ~HeldSlot() {
    gate_.release.set_value();
    blocker_->finish();
    slot_->close();
    thread_.drain();
    owner_.ended.clear();
  }
  tarvo::dataserver::RecordingSlot& slot() { return *slot_; }
  WriterThread& thread() { return thread_; }

 private:
  WriterThread thread_;
  tarvo::dataserver::RecordingPlace place_;
  tarvo::dataserver::Log log_{nullptr};
  KeepRecordings owner_;
  std::vector<ChannelInfo> channels_;
  std::unique_ptr<tarvo::dataserver::RecordingSlot> slot_;
  std::unique_ptr<RecordingWriter> blocker_;
  Gate gate_;
};

// The seconds of a recording's stream are what it may hold while its disk
// stands still: blocks are begun until that much waits, nearly all of it
// the stream's values.
TEST(RecordingSlot, HoldsSecondsOfItsStreamWhileTheDiskStandsStill) {
  constexpr size_t kKiB = 1024;
  struct {
    const char* name;
    float hz;
    double seconds;
    size_t bound;
  } rows[] = {{"not described: the floor", 0, 2, 512 * kKiB},
              {"two seconds of 1 MiB/s", 262144, 2, 2048 * kKiB},
              {"four seconds of 1 MiB/s", 262144, 4, 4096 * kKiB}};
  char pattern[] = "recording-slot-test-XXXXXX";  // in the build tree, where the test runs
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = std::filesystem::absolute(pattern).string();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ChannelInfo> channels(1);
    channels[0].samplingFrequency = row.hz;
    HeldSlot held(dir, {nullptr, "", 512 * kKiB, size_t{1} << 30, row.seconds}, channels);
    tarvo::dataserver::RecordingSlot& slot = held.slot();
    EXPECT_EQ(slot.bound(), row.bound);
    const Values block(4000);  // 16 kB of values
    double t = 0;
    size_t taken = 0;
    while (taken < 10000 && slot.admits(0, 4000)) {
      slot.add(0, t += 0.01, block.value());
      ++taken;
    }
    // What waits is the stream's values, but for the batch the channel
    // fills (128 KiB) and the block rows.
    EXPECT_LE(slot.waiting(), row.bound);
    EXPECT_GT(slot.waiting() + 128 * kKiB, row.bound);
    EXPECT_NEAR(static_cast<double>(taken * 16000), static_cast<double>(row.bound), 2 * 128 * kKiB);
  }
  std::filesystem::remove_all(dir);
}

// All recordings together: no block is begun past the bound of all, but the
// rest of a block begun is taken past it, up to the hard ceiling an eighth
// above, and refused beyond.
TEST(RecordingSlot, TheRestOfABlockGoesPastTheBoundUpToTheCeiling) {
  constexpr size_t kMiB = size_t{1} << 20;
  char pattern[] = "recording-slot-test-XXXXXX";  // in the build tree, where the test runs
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = std::filesystem::absolute(pattern).string();
  {
    const tarvo::dataserver::RecordingPlace place{nullptr, "", 64 * kMiB, 8 * kMiB, 2};
    EXPECT_EQ(place.hard_ceiling(), 9 * kMiB);
    HeldSlot held(dir, place, std::vector<ChannelInfo>(2));
    tarvo::dataserver::RecordingSlot& slot = held.slot();
    const Values block(40000);  // 160 kB of values
    double t = 0;
    // Whole blocks of two channels, until one is not begun.
    size_t blocks = 0;
    while (blocks < 1000 && slot.admits(0, 40000, 2)) {
      slot.add(0, t += 0.01, block.value());
      ASSERT_TRUE(slot.admits_rest(1, 40000));
      slot.add(1, t, block.value());
      ++blocks;
    }
    EXPECT_GT(blocks, 10u);
    EXPECT_LE(held.thread().queued_bytes(), 8 * kMiB);
    // A block begun before: its rest is taken past the bound of all...
    size_t rest = 0;
    while (rest < 1000 && slot.admits_rest(1, 40000)) {
      slot.add(1, t, block.value());
      ++rest;
    }
    EXPECT_GT(held.thread().queued_bytes(), 8 * kMiB);
    // ...up to the ceiling, and no further.
    EXPECT_GT(rest, 0u);
    EXPECT_LT(rest, 1000u);
    EXPECT_LE(slot.waiting(), 9 * kMiB);
    EXPECT_FALSE(slot.admits(0, 40000, 2));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace recording_slot_test
