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

namespace recording_slot_test {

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
  } rows[] = {{0, 0}, {49, 0}, {1000, 20}, {10 * kGiB, 10 * kGiB / 50}, {50 * kGiB, kGiB},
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
      tarvo::dataserver::RecordingSlot slot(place, log, 3, tarvo::dataserver::RecordingSlot::Owner(owner), channels);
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

}  // namespace recording_slot_test
