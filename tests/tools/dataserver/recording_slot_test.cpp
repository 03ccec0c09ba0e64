// The rules a recording slot is weighed by, without a disk: how often
// recordings may begin, when the disk is too full for them and what is
// kept free on it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "dataserver/data_server.h"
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

}  // namespace recording_slot_test
