// Recording stopped and started while clients stay attached, the stop when
// the disk runs low, and what the window's model sees of the clients.
#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "recording_read.h"
#include "server_fixture.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::dataserver::DataServerOptions;

namespace recording_control_test {

// The values the channel of that key was sent, as the file holds them.
std::vector<float> values_of(const std::string& path, const char* key) {
  std::vector<float> v;
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return v;
  v = tarvo::testing::as_sent(file, key).values;
  H5Fclose(file);
  return v;
}

std::vector<float> ramp(size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

class RecordingControl : public ServerTest {
 protected:
  // Describes channel 1 alone of the four allocated, which is why the hub is later expected to
  // hold a single row. It returns void because the ASSERT macros leave the function with a plain
  // return.
  void attach(CVelkServerCtrl& ctrl) {
    ASSERT_TRUE(ctrl.Create(1000));
    ASSERT_EQ(ctrl.AllocateChannels(4), 0);
    ASSERT_EQ(ctrl.SetChannelParams(1, "Tarvo 1234 A2", "mV", 1000, 2000, 9.3e-7f, 0.001f), 0);
    ASSERT_EQ(ctrl.SetChannelId(1, "k1"), 0);
    ASSERT_EQ(ctrl.SetChannelDevice(1, "Tarvo 1234"), 0);
    ASSERT_EQ(ctrl.SetChannelState(1, 2), 0);
  }
  // Handed to the server through the options, and kept here so that a test can ask the hub for its
  // rows directly. A test that leaves options.monitor alone runs without it.
  std::shared_ptr<tarvo::monitor::MonitorHub> hub_ = std::make_shared<tarvo::monitor::MonitorHub>();
};

TEST_F(RecordingControl, StopAndStartMakeTwoReadableFiles) {
  DataServerOptions o = options();
  o.monitor = hub_;
  start_server(o);
  CVelkServerCtrl ctrl;
  attach(ctrl);
  // One ramp cut in three: 0..99, 100..149 and 150..179. At 1000 Hz the blocks end at 1000.1,
  // 1000.15 and 1000.18, so each begins where the one before ended and no block counts as lost.
  const auto first = ramp(100, 0), unrecorded = ramp(50, 100), second = ramp(30, 150);
  ASSERT_EQ(ctrl.PutData(1, 1000.1, 100, first.data()), 0);
  ASSERT_EQ(server_->files().size(), 1u);
  // The server looks at its recordings once a second.
  ASSERT_TRUE(eventually([&] {
    auto r = server_->recordings();
    return r.size() == 1 && r[0].path == server_->files()[0] && r[0].bytes > 0;
  }));
  EXPECT_GT(server_->disk().totalBytes, 0u);

  server_->set_recording(false);
  EXPECT_FALSE(server_->recording());
  ASSERT_EQ(ctrl.PutData(1, 1000.15, 50, unrecorded.data()), 0);
  EXPECT_EQ(server_->stats().unrecordedValues, 50u);
  EXPECT_EQ(server_->files().size(), 1u);

  server_->set_recording(true);
  ASSERT_EQ(ctrl.PutData(1, 1000.18, 30, second.data()), 0);
  ASSERT_EQ(server_->files().size(), 2u);
  // 100 + 50 + 30: the total takes in the values that went unrecorded, which have their own
  // counter besides.
  EXPECT_EQ(server_->stats().values, 180u);

  // The window saw every value, recorded or not, under the description.
  ASSERT_TRUE(eventually([&] {
    // The hub takes over staged blocks on its own thread, so the count is polled rather than read
    // once.
    auto r = hub_->rows();
    return r.size() == 1 && r[0].counts.values == 180;
  }));
  auto rows = hub_->rows();
  EXPECT_EQ(rows[0].key.channel, 1);
  EXPECT_EQ(rows[0].description.name, "Tarvo 1234 A2");
  EXPECT_EQ(rows[0].description.unit, "mV");
  EXPECT_EQ(rows[0].description.device, "Tarvo 1234");
  EXPECT_EQ(rows[0].counts.values, 180u);
  EXPECT_EQ(rows[0].counts.lostBlocks, 0u);

  ASSERT_EQ(ctrl.ReleaseChannels(), 0);
  EXPECT_TRUE(hub_->rows().empty()) << "released: the window forgets the channels";
  stop_server();
  auto files = server_->files();
  EXPECT_EQ(values_of(files[0], "k1"), first);
  EXPECT_EQ(values_of(files[1], "k1"), second);
}

TEST_F(RecordingControl, AnAttachWhileStoppedIsRecordedOnceStarted) {
  DataServerOptions o = options();
  o.record = false;
  start_server(o);
  CVelkServerCtrl ctrl;
  attach(ctrl);
  const auto v = ramp(20, 5);
  ASSERT_EQ(ctrl.PutData(1, 10.0, 20, v.data()), 0);
  EXPECT_TRUE(server_->files().empty());
  EXPECT_EQ(server_->stats().unrecordedValues, 20u);
  server_->set_recording(true);
  // An idle client follows within a second, before any call of its own.
  ASSERT_TRUE(eventually([&] { return server_->files().size() == 1; }, 3000));
  ASSERT_EQ(ctrl.PutData(1, 10.02, 20, v.data()), 0);
  stop_server();
  // Both blocks carry the same 20 values, so it is the length that tells: 40 values here would
  // mean that the block sent while stopped had been recorded too.
  EXPECT_EQ(values_of(server_->files()[0], "k1"), v);
}

TEST_F(RecordingControl, LowDiskEndsTheRecordingWhole) {
  DataServerOptions o = options();
  // More than any disk has free: the first look stops recording.
  o.minFreeBytes = uint64_t{1} << 62;
  start_server(o);
  CVelkServerCtrl ctrl;
  attach(ctrl);
  const auto v = ramp(64, 0);
  ASSERT_EQ(ctrl.PutData(1, 10.0, 64, v.data()), 0);
  ASSERT_TRUE(eventually([&] { return !server_->recording(); }, 3000));
  ASSERT_EQ(ctrl.PutData(1, 10.1, 64, v.data()), 0);
  // recordings() empties once the file is no longer being written, whereas files() goes on listing
  // it, as the check after the stop relies on.
  EXPECT_TRUE(eventually([&] { return server_->recordings().empty(); }, 3000));
  stop_server();
  ASSERT_EQ(server_->files().size(), 1u);
  EXPECT_EQ(values_of(server_->files()[0], "k1"), v);
  EXPECT_EQ(server_->stats().unrecordedValues, 64u);
}

// Names and units as long as a call may carry them: the window's model shows
// one bounded line of each, the recording keeps the whole text.
TEST_F(RecordingControl, TheWindowShowsNamesBoundedTheRecordingWhole) {
  DataServerOptions o = options();
  o.monitor = hub_;
  start_server(o);
  std::string marks = "e";
  for (int i = 0; i < 30000; ++i) marks += "\xCC\x81";  // U+0301 on one letter
  std::string lines;
  for (int i = 0; lines.size() < 60000; ++i) lines += "line " + std::to_string(i) + "\n";
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  ASSERT_EQ(ctrl.AllocateChannels(1), 0);
  ASSERT_EQ(ctrl.SetChannelParams(0, marks, lines, 1000, 2000, 9.3e-7f, 0.001f), 0);
  ASSERT_EQ(ctrl.SetChannelId(0, "k0"), 0);
  ASSERT_EQ(ctrl.SetChannelDevice(0, lines), 0);
  ASSERT_EQ(ctrl.SetChannelState(0, 2), 0);
  const auto v = ramp(64, 0);
  ASSERT_EQ(ctrl.PutData(0, 10.0, 64, v.data()), 0);
  const auto rows = hub_->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].description.name, "e\xCC\x81\xCC\x81\xCC\x81\xCC\x81");
  EXPECT_EQ(rows[0].description.unit, "line 0");
  EXPECT_EQ(rows[0].description.device, "line 0");
  stop_server();
  ASSERT_EQ(server_->files().size(), 1u);
  hid_t file = H5Fopen(server_->files()[0].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  hid_t set = tarvo::testing::open_channel(file, "k0");
  ASSERT_GE(set, 0);
  EXPECT_EQ(tarvo::testing::text_attribute(set, "long_name"), marks);
  EXPECT_EQ(tarvo::testing::text_attribute(set, "units"), lines);
  H5Dclose(set);
  H5Fclose(file);
}

}  // namespace recording_control_test
