// The data server's window on a private X server, with the client's own
// feed attached: the table lists the device's channels, a ticked channel's
// trace is the simulator's square test signal, freeze holds the picture,
// and the window's recording button makes two readable files.
#include <hdf5.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/frame.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../tools/dataserver/server_fixture.h"
#include "bridge/server_feed.h"
#include "dswindow/server_window.h"
#include "monitor/monitor.h"
#include "settings/settings.h"
#include "sim/signal.h"
#include "sim/simulator.h"
#include "wx_test_environment.h"

namespace dataserver_window_test {

using tarvo::monitor::Extent;
using tarvo::monitor::TraceView;
using tarvo::sim::SampleFormat;
using tarvo::sim::TestMode;
using wx_test::PumpUntil;
using wx_test::WxEnvironment;

hsize_t values_in(const std::string& path, const std::string& key) {
  hsize_t n = 0;
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return 0;
  hid_t set = H5Dopen2(file, key.c_str(), H5P_DEFAULT);
  if (set >= 0) {
    hid_t space = H5Dget_space(set);
    n = static_cast<hsize_t>(H5Sget_simple_extent_npoints(space));
    H5Sclose(space);
    H5Dclose(set);
  }
  H5Fclose(file);
  return n;
}

class ServerWindowTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!WxEnvironment::Ready()) GTEST_SKIP() << WxEnvironment::Why();
    ServerTest::SetUp();
    DataServerOptions o = options();
    o.monitor = hub_;
    start_server(o);
    // The simulator's own conf.xml, read as the client reads it.
    pugi::xml_document doc;
    ASSERT_EQ(ReadSettingsDocument(doc, tarvo::sim::default_conf(), "127.0.0.1", settings_, serial_),
              SettingsResult::Ok);
    feed_.Rebuild(settings_, serial_);
    ASSERT_TRUE(ctrl_.Create(1000));
    ASSERT_EQ(ctrl_.AllocateChannels(static_cast<int32_t>(settings_.moduleCount * 4)), 0);
    ASSERT_TRUE(feed_.RegisterServerChannels(&ctrl_, settings_.moduleCount, serial_));
  }

  // The next frames of the stream with every module's square test signal,
  // through the client's feed.
  void stream(uint64_t frames) {
    std::vector<int32_t> values;
    values.reserve(frames * feed_.enabledChannelCount);
    for (uint64_t f = frame_; f < frame_ + frames; ++f)
      for (uint32_t c = 0; c < settings_.channelCount; ++c)
        if (settings_.channels[c].enabled)
          values.push_back(tarvo::sim::expected_value(c, f, TestMode::Square, SampleFormat::I4));
    frame_ += frames;
    feed_.PushSamples(values.data(), values.size(), settings_.channelCount, &ctrl_);
  }

  std::shared_ptr<tarvo::monitor::MonitorHub> hub_ = std::make_shared<tarvo::monitor::MonitorHub>();
  DeviceSettings settings_;
  uint32_t serial_ = 0;
  ServerFeed feed_;
  CVelkServerCtrl ctrl_;
  uint64_t frame_ = 0;
};

// The levels a trace's columns reach, and how often it turns between them.
struct Shape {
  std::set<float> ends;
  int turns = 0;
  size_t filled = 0;
};
Shape shape_of(const TraceView& t) {
  Shape s;
  int last = 0;
  for (const Extent& e : t.columns) {
    if (e.empty()) continue;
    ++s.filled;
    s.ends.insert(e.min);
    s.ends.insert(e.max);
    int now = e.min == e.max ? (e.max > 0 ? 1 : -1) : 0;
    if (now == 0 || (last != 0 && now != last)) ++s.turns;
    if (now != 0) last = now;
  }
  return s;
}

TEST_F(ServerWindowTest, ShowsTheChannelsAndTheSquareSignal) {
  ServerWindow window(*server_, hub_);
  ASSERT_TRUE(window.IsOpen());
  ASSERT_TRUE(wx_test::ShowOnScreen(window.Window()));

  // The table: the device's 56 channels, named and in millivolts.
  ASSERT_TRUE(PumpUntil([&] { return window.TableRows().size() == 56; }));
  const auto rows = window.TableRows();
  for (uint32_t c = 0; c < 56; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(rows[c].key.channel, static_cast<int32_t>(c));
    std::string name = "Tarvo 1234 " + std::string(1, static_cast<char>('A' + c / 4)) +
                       std::to_string(c % 4 + 1);
    EXPECT_EQ(rows[c].description.name, name);
    EXPECT_EQ(rows[c].description.unit, "mV");
    EXPECT_EQ(rows[c].description.device, "Tarvo 1234");
  }

  // A second of the stream, in the client's 10 ms pieces.
  for (int i = 0; i < 100; ++i) stream(250);
  window.SetSpan(0.010);
  ASSERT_FALSE(window.Ticked().empty()) << "the first channels are ticked until the operator ticks";
  ASSERT_TRUE(window.Tick({rows[5].key}, true));
  const float a = static_cast<float>(1 << 30) * feed_.serverChannels[5].sensitivity;
  ASSERT_TRUE(PumpUntil([&] {
    auto traces = window.Traces();
    return !traces.empty() && shape_of(traces.back()).ends.size() == 2;
  }));
  // 10 ms at 25 kHz: 250 values, a turn every 32.
  const TraceView trace = window.Traces().back();
  EXPECT_EQ(trace.key.channel, 5);
  const Shape s = shape_of(trace);
  EXPECT_EQ(s.filled, trace.columns.size());
  EXPECT_FLOAT_EQ(*s.ends.begin(), -a);
  EXPECT_FLOAT_EQ(*s.ends.rbegin(), a);
  EXPECT_GE(s.turns, 7);
  EXPECT_LE(s.turns, 16);

  // Frozen, the picture stays while the stream goes on; thawed, it moves.
  window.SetFrozen(true);
  const auto before = window.Traces();
  for (int i = 0; i < 10; ++i) stream(3 + 250);
  auto same = [&](const std::vector<TraceView>& now) {
    if (now.size() != before.size()) return false;
    for (size_t i = 0; i < now.size(); ++i)
      for (size_t c = 0; c < now[i].columns.size(); ++c)
        if (now[i].columns[c].min != before[i].columns[c].min ||
            now[i].columns[c].max != before[i].columns[c].max || now[i].end != before[i].end)
          return false;
    return true;
  };
  EXPECT_FALSE(PumpUntil([&] { return !same(window.Traces()); }, std::chrono::milliseconds(300)));
  window.SetFrozen(false);
  EXPECT_TRUE(PumpUntil([&] { return !same(window.Traces()); }));

  // Sorted by a column whose values move, the table keeps every channel.
  wxDataViewCtrl* table = nullptr;
  for (wxWindow* child : window.Window()->GetChildren())
    if (auto* t = dynamic_cast<wxDataViewCtrl*>(child)) table = t;
  ASSERT_NE(table, nullptr);
  table->GetColumn(5)->SetSortOrder(false);
  for (int i = 0; i < 10; ++i) stream(250);
  EXPECT_FALSE(PumpUntil([] { return false; }, std::chrono::milliseconds(1200)));
  EXPECT_EQ(window.TableRows().size(), 56u);

  const char* keep = std::getenv("TARVO_DATASERVER_SHOT");
  EXPECT_TRUE(window.SavePng(keep ? keep : dir_ + "/window.png"));
}

TEST_F(ServerWindowTest, TheRecordingButtonStopsAndStarts) {
  ServerWindow window(*server_, hub_);
  ASSERT_TRUE(wx_test::ShowOnScreen(window.Window()));
  auto* button = dynamic_cast<wxButton*>(wxWindow::FindWindowByLabel("Stop recording", window.Window()));
  ASSERT_NE(button, nullptr);
  auto press = [&] {
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
  };
  stream(250);
  press();
  EXPECT_FALSE(server_->recording());
  EXPECT_EQ(button->GetLabel(), "Start recording");
  stream(250);  // counted, not recorded
  press();
  EXPECT_TRUE(server_->recording());
  stream(500);
  ASSERT_TRUE(PumpUntil([&] { return server_->recordings().size() == 1; }));
  stop_server();
  const auto files = server_->files();
  ASSERT_EQ(files.size(), 2u);
  const std::string key = ServerFeed::ChannelKey(serial_, 0);
  // The priming value and the first piece, then the last pieces.
  EXPECT_EQ(values_in(files[0], key), 1u + 250u);
  EXPECT_EQ(values_in(files[1], key), 500u);
  EXPECT_EQ(server_->stats().unrecordedValues, 250u * feed_.enabledChannelCount);
}

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new WxEnvironment("dataserver_window_test"));

}  // namespace dataserver_window_test
