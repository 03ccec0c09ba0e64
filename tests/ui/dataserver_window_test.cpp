// The data server's window on a private X server, with the client's own
// feed attached: the table lists the device's channels, a ticked channel's
// trace is the simulator's square test signal, freeze holds the picture,
// and the window's recording button makes two readable files; the scope
// triggered on module A's sine and its spectrum beside it, exported.
#include <hdf5.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/spinctrl.h>
#include <wx/splitter.h>
#include <wx/stattext.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../tools/dataserver/server_fixture.h"
#include "../tools/recording_read.h"
#include "bridge/server_feed.h"
#include "dswindow/server_window.h"
#include "monitor/monitor.h"
#include "sensors/sensors.h"
#include "settings/settings.h"
#include "sim/signal.h"
#include "sim/simulator.h"
#include "wx_test_environment.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::ServerFeed;
using tarvo::dataserver::DataServerOptions;
using tarvo::dataserver::ServerWindow;
using tarvo::settings::DeviceSettings;
using tarvo::settings::ReadSettingsDocument;
using tarvo::settings::SettingsResult;

namespace dataserver_window_test {

using tarvo::monitor::Extent;
using tarvo::monitor::TraceView;
using tarvo::sim::SampleFormat;
using tarvo::sim::TestMode;
using wx_test::PumpUntil;
using wx_test::WxEnvironment;

// Values the channel of that key holds in the recording.
hsize_t values_in(const std::string& path, const std::string& key) {
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return 0;
  const hsize_t n = tarvo::testing::as_sent(file, key).values.size();
  H5Fclose(file);
  return n;
}

// The first window of type T under parent, at any depth.
template <class T>
T* find(wxWindow* parent) {
  for (wxWindow* child : parent->GetChildren()) {
    if (auto* t = dynamic_cast<T*>(child)) return t;
    if (T* t = find<T>(child)) return t;
  }
  return nullptr;
}

class ServerWindowTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!WxEnvironment::Ready()) GTEST_SKIP() << WxEnvironment::Why();
    ServerTest::SetUp();
    DataServerOptions o = options();
    o.monitor = hub_;
    o.sensorsPath = sensors_path();
    start_server(o);
    // The simulator's own conf.xml, read as the client reads it.
    pugi::xml_document doc;
    ASSERT_EQ(
        ReadSettingsDocument(doc, tarvo::sim::default_conf(), "127.0.0.1", settings_, serial_),
        SettingsResult::Ok);
    feed_.Rebuild(settings_, serial_);
    ASSERT_TRUE(ctrl_.Create(1000));
    ASSERT_EQ(ctrl_.AllocateChannels(static_cast<int32_t>(settings_.moduleCount * 4)), 0);
    ASSERT_TRUE(feed_.RegisterServerChannels(&ctrl_, settings_.moduleCount, serial_));
  }

  // The next frames of the stream with every module's square test signal (or
  // another), through the client's feed.
  void stream(uint64_t frames, TestMode mode = TestMode::Square) {
    std::vector<int32_t> values;
    values.reserve(frames * feed_.enabledChannelCount);
    for (uint64_t f = frame_; f < frame_ + frames; ++f)
      for (uint32_t c = 0; c < settings_.channelCount; ++c)
        if (settings_.channels[c].enabled)
          values.push_back(
              tarvo::sim::expected_value(c, f, settings_.frequency, mode, SampleFormat::I4));
    frame_ += frames;
    feed_.PushSamples(values.data(), values.size(), settings_.channelCount, &ctrl_);
  }

  // The sensor table the server and its window use; none until a test
  // writes it.
  std::string sensors_path() const { return dir_ + "/sensors.json"; }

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
    std::string name =
        "Tarvo 1234 " + std::string(1, static_cast<char>('A' + c / 4)) + std::to_string(c % 4 + 1);
    EXPECT_EQ(rows[c].description.name, name);
    EXPECT_EQ(rows[c].description.unit, "mV");
    EXPECT_EQ(rows[c].description.device, "Tarvo 1234");
  }

  // A second of the stream, in the client's 10 ms pieces.
  for (int i = 0; i < 100; ++i) stream(250);
  window.SetSpan(0.010);
  ASSERT_FALSE(window.Ticked().empty()) << "the first channels are ticked until the operator ticks";
  ASSERT_TRUE(window.Tick({rows[5].key}, true));
  const float a = static_cast<float>(tarvo::sim::expected_value(
                      5, 0, settings_.frequency, TestMode::Square, SampleFormat::I4)) *
                  feed_.serverChannels[5].sensitivity;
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
  wxDataViewCtrl* table = find<wxDataViewCtrl>(window.Window());
  ASSERT_NE(table, nullptr);

  // Under its device a channel goes by its name within it; the statistics
  // carry the SI prefix of their size before the unit, the fixed scale box
  // the traces' unit.
  wxDataViewItemArray devices, channels;
  table->GetModel()->GetChildren(wxDataViewItem(nullptr), devices);
  ASSERT_EQ(devices.size(), 1u);
  table->GetModel()->GetChildren(devices[0], channels);
  ASSERT_EQ(channels.size(), 56u);
  auto cell = [&](unsigned column) {
    wxVariant v;
    table->GetModel()->GetValue(v, channels[5], column);
    return v.GetString().utf8_string();
  };
  EXPECT_EQ(cell(0), "B2");
  EXPECT_TRUE(PumpUntil([&] {
    stream(250);
    return cell(8) == "2.499 V";
  })) << cell(8);
  EXPECT_EQ(cell(7), "-2.499 V");
  auto* fixedUnit =
      dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("fixed unit", window.Window()));
  ASSERT_NE(fixedUnit, nullptr);
  EXPECT_EQ(fixedUnit->GetLabel(), "mV");

  table->GetColumn(5)->SetSortOrder(false);
  for (int i = 0; i < 10; ++i) stream(250);
  EXPECT_FALSE(PumpUntil([] { return false; }, std::chrono::milliseconds(1200)));
  EXPECT_EQ(window.TableRows().size(), 56u);

  const char* keep = std::getenv("TARVO_DATASERVER_SHOT");
  EXPECT_TRUE(window.SavePng(keep ? keep : dir_ + "/window.png"));
}

// Module A's 1 kHz, 1 V sine at 25 kHz: the scope triggered on A1's rising
// edge through 500 mV with a quarter of the span before it, and A1's
// flat-top spectrum (in dB re 1 mV over a log axis) with its peak, its
// band RMS in the table, and the spectrum written as CSV.
TEST_F(ServerWindowTest, TheTriggeredScopeAndTheSpectrumShowTheSine) {
  ServerWindow window(*server_, hub_);
  ASSERT_TRUE(wx_test::ShowOnScreen(window.Window()));
  ASSERT_TRUE(PumpUntil([&] {
    stream(250, TestMode::Off);
    return window.TableRows().size() == 56 && !window.Ticked().empty();
  }));
  const tarvo::monitor::ChannelKey a1 = window.TableRows()[0].key;
  tarvo::monitor::TriggerRequest trigger;
  trigger.source = a1;
  trigger.settings.mode = tarvo::monitor::TriggerMode::Normal;
  trigger.settings.level = 500;
  trigger.settings.pre = 0.25;
  trigger.seconds = 0.01;
  window.SetTrigger(trigger);
  tarvo::monitor::SpectrumRequest request;
  request.window = tarvo::monitor::SpectrumWindow::FlatTop;
  request.resolution = 5;  // 4096 lines of 3.05 Hz at 25 kHz
  request.averages = 2;
  request.bandLow = 500;
  request.bandHigh = 2000;
  window.SetSpectrum(request, {tarvo::monitor::AmplitudeScale::Decibel, 1, true});
  ASSERT_TRUE(window.TickSpectrum(a1, true));

  // The trigger column: the first whose values begin at the trigger point.
  auto edge_holds = [&](const tarvo::monitor::ScopeView& v) {
    if (!v.captured || v.traces.empty() || !(v.traces[0].key == a1)) return false;
    const auto& cols = v.traces[0].columns;
    const double perColumn = 250.0 / static_cast<double>(cols.size());
    size_t c = 0;
    while (c < cols.size() && std::floor(c * perColumn) < 63) ++c;  // 63: a quarter of 250
    return c > 0 && c < cols.size() && cols[c].max >= 500 && cols[c - 1].max < 500;
  };
  auto spectrum_of_a1 = [&] {
    for (const auto& v : window.Spectra())
      if (v.key == a1 && !v.spectrum.power.empty() && v.spectrum.records == 2) return v;
    return tarvo::monitor::SpectrumView{};
  };
  ASSERT_TRUE(PumpUntil([&] {
    stream(250, TestMode::Off);
    return edge_holds(window.Scope()) && !spectrum_of_a1().peaks.empty();
  }));
  EXPECT_EQ(window.Scope().state, tarvo::monitor::ScopeWindow::State::Triggered);
  EXPECT_DOUBLE_EQ(window.Scope().triggerShare, 63.0 / 250);
  // Later captures sit on the same sample.
  for (int i = 0; i < 8; ++i) stream(250, TestMode::Off);
  EXPECT_TRUE(PumpUntil([&] { return edge_holds(window.Scope()); }));

  const tarvo::monitor::SpectrumView a = spectrum_of_a1();
  ASSERT_EQ(a.spectrum.lines(), 4096u);
  const double line = a.spectrum.resolution();
  EXPECT_NEAR(a.peaks[0].frequency, 1000, 0.1 * line);
  EXPECT_NEAR(20 * std::log10(a.peaks[0].amplitude / (tarvo::sim::kSineAmplitude * 0.305)), 0, 0.1);
  EXPECT_NEAR(a.bandRms, 1000.1 / std::sqrt(2.0), 7);
  EXPECT_TRUE(PumpUntil([&] {
    stream(250, TestMode::Off);
    const auto rows = window.TableRows();
    return rows[0].bandKnown && std::fabs(rows[0].bandRms - 707.2) < 7;
  }));

  const std::string csv = dir_ + "/spectrum.csv";
  ASSERT_TRUE(window.SaveSpectrumCsv(csv));
  std::ifstream in(csv);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header.rfind("frequency (Hz),A1 (dB re 1 mV)", 0), 0u) << header;
  size_t lines = 0;
  for (std::string row; std::getline(in, row);) ++lines;
  EXPECT_EQ(lines, 4096u);

  const char* keep = std::getenv("TARVO_DATASERVER_LIVE_SHOT");
  EXPECT_TRUE(window.SavePng(keep ? keep : dir_ + "/live.png"));
}

// With a sensor on A1 (100 mV/g) its spectrum, levels and trigger level
// are in g: the 1 V sine is 10 g, the trigger's 500 mV shows as 5.
TEST_F(ServerWindowTest, TheSpectrumLevelsAndTriggerTakeTheSensorsUnit) {
  namespace ts = tarvo::sensors;
  ts::Table saved;
  ASSERT_EQ(saved.set(serial_, 0, {100, "g", "accelerometer"}), ts::SensorFault::None);
  std::string error;
  ASSERT_TRUE(ts::save(sensors_path(), saved, &error)) << error;
  ServerWindow window(*server_, hub_);
  ASSERT_TRUE(wx_test::ShowOnScreen(window.Window()));
  ASSERT_TRUE(PumpUntil([&] {
    stream(250, TestMode::Off);
    return window.TableRows().size() == 56 && !window.Ticked().empty();
  }));
  const tarvo::monitor::ChannelKey a1 = window.TableRows()[0].key;
  tarvo::monitor::SpectrumRequest request;
  request.window = tarvo::monitor::SpectrumWindow::FlatTop;
  request.resolution = 5;
  request.averages = 1;
  request.bandLow = 500;
  request.bandHigh = 2000;
  window.SetSpectrum(request, {});
  ASSERT_TRUE(window.TickSpectrum(a1, true));
  tarvo::monitor::TriggerRequest trigger;
  trigger.source = a1;
  trigger.settings.level = 500;  // mV, as the values are
  window.SetTrigger(trigger);
  auto* level =
      dynamic_cast<wxSpinCtrlDouble*>(wxWindow::FindWindowByName("trigger level", window.Window()));
  ASSERT_NE(level, nullptr);
  EXPECT_DOUBLE_EQ(level->GetValue(), 5);

  tarvo::monitor::SpectrumView a;
  ASSERT_TRUE(PumpUntil([&] {
    stream(250, TestMode::Off);
    for (const auto& v : window.Spectra())
      if (v.key == a1 && !v.peaks.empty()) a = v;
    return !a.peaks.empty();
  }));
  EXPECT_EQ(a.unit, "g");
  EXPECT_NEAR(20 * std::log10(a.peaks[0].amplitude / (tarvo::sim::kSineAmplitude * 0.00305)), 0,
              0.1);
  EXPECT_NEAR(a.bandRms, 10.001 / std::sqrt(2.0), 0.07);

  wxDataViewCtrl* table = find<wxDataViewCtrl>(window.Window());
  ASSERT_NE(table, nullptr);
  unsigned peak = 0;
  for (unsigned i = 0; i < table->GetColumnCount(); ++i)
    if (table->GetColumn(i)->GetTitle() == "Peak, 1 s")
      peak = table->GetColumn(i)->GetModelColumn();
  ASSERT_NE(peak, 0u);
  wxDataViewItemArray devices, channels;
  table->GetModel()->GetChildren(wxDataViewItem(nullptr), devices);
  ASSERT_EQ(devices.size(), 1u);
  table->GetModel()->GetChildren(devices[0], channels);
  std::string shown;
  EXPECT_TRUE(PumpUntil([&] {
    stream(250, TestMode::Off);
    wxVariant v;
    table->GetModel()->GetValue(v, channels[0], peak);
    shown = v.GetString().utf8_string();
    return shown.rfind("10.0", 0) == 0 && shown.size() > 2 &&
           shown.substr(shown.size() - 2) == " g";
  })) << shown;
}

TEST_F(ServerWindowTest, SensorColumnsEditTheTableAndShowTheSensorsUnit) {
  namespace ts = tarvo::sensors;
  ts::Table saved;
  ASSERT_EQ(saved.set(serial_, 5, {10, "Pa", "microphone 4711"}), ts::SensorFault::None);
  std::string error;
  ASSERT_TRUE(ts::save(sensors_path(), saved, &error)) << error;
  ServerWindow window(*server_, hub_);
  ASSERT_TRUE(window.IsOpen());
  ASSERT_TRUE(wx_test::ShowOnScreen(window.Window()));
  ASSERT_TRUE(PumpUntil([&] { return window.TableRows().size() == 56; }));

  wxDataViewCtrl* table = find<wxDataViewCtrl>(window.Window());
  ASSERT_NE(table, nullptr);
  wxDataViewModel* model = table->GetModel();
  auto column = [&](const char* title) {
    for (unsigned i = 0; i < table->GetColumnCount(); ++i)
      if (table->GetColumn(i)->GetTitle() == title) return table->GetColumn(i)->GetModelColumn();
    ADD_FAILURE() << "no column " << title;
    return 0u;
  };
  const unsigned sensitivity = column("Sensitivity, mV/unit"), unit = column("Sensor unit"),
                 label = column("Sensor label"), max = column("Max, 1 s"), min = column("Min, 1 s");
  wxDataViewItemArray devices, channels;
  model->GetChildren(wxDataViewItem(nullptr), devices);
  ASSERT_EQ(devices.size(), 1u);
  model->GetChildren(devices[0], channels);
  ASSERT_EQ(channels.size(), 56u);
  auto cell = [&](size_t channel, unsigned col) {
    wxVariant v;
    model->GetValue(v, channels[channel], col);
    return v.GetString().utf8_string();
  };
  auto put = [&](size_t channel, unsigned col, const char* text) {
    return model->SetValue(wxVariant(wxString::FromUTF8(text)), channels[channel], col);
  };
  auto on_file = [&](int channel) {
    ts::Table t;
    EXPECT_FALSE(ts::load(sensors_path(), t).damaged());
    return t.find(serial_, channel);
  };

  // The saved sensor, and B2's square of 2.499 V in its pascals; B1 has
  // none and stays in volts.
  EXPECT_EQ(cell(5, sensitivity), "10");
  EXPECT_EQ(cell(5, unit), "Pa");
  EXPECT_EQ(cell(5, label), "microphone 4711");
  EXPECT_EQ(cell(4, sensitivity), "");
  EXPECT_TRUE(PumpUntil([&] {
    stream(250);
    return cell(5, max) == "249.9 Pa";
  })) << cell(5, max);
  EXPECT_EQ(cell(5, min), "-249.9 Pa");
  EXPECT_EQ(cell(4, max), "2.499 V");

  // A sensor is begun a cell at a time and saved once whole.
  const std::string longUnit(33, 'u');
  struct Edit {
    size_t channel;
    unsigned column;
    const char* text;
    bool taken;
    std::optional<ts::Sensor> saved;  // B3's, on the file after the edit
  } edits[] = {
      {6, unit, "g", true, std::nullopt},
      {6, sensitivity, "ten", false, std::nullopt},
      {6, sensitivity, "-2", false, std::nullopt},
      {6, sensitivity, " 2.5 ", true, ts::Sensor{2.5, "g", ""}},
      {6, label, "ICP accelerometer", true, ts::Sensor{2.5, "g", "ICP accelerometer"}},
      {6, unit, longUnit.c_str(), false, ts::Sensor{2.5, "g", "ICP accelerometer"}},
      {6, sensitivity, "0", false, ts::Sensor{2.5, "g", "ICP accelerometer"}},
      {6, unit, "m/s\u00b2", true, ts::Sensor{2.5, "m/s\u00b2", "ICP accelerometer"}},
      {6, sensitivity, "", true, std::nullopt},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(std::to_string(e.column) + " " + e.text);
    EXPECT_EQ(put(e.channel, e.column, e.text), e.taken);
    EXPECT_EQ(on_file(6), e.saved);
  }
  EXPECT_EQ(cell(6, unit), "");
  EXPECT_EQ(on_file(5), saved.find(serial_, 5));

  // A damaged table is said and never written over.
  const std::string damaged = "{\"format\": \"tarvo-sensors\", \"sensors\": [7]}";
  { std::ofstream(sensors_path()) << damaged; }
  auto* note =
      dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("sensor note", window.Window()));
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(PumpUntil([&] { return note->GetLabel().Contains("left out"); })) << note->GetLabel();
  // Begun, with nothing to write yet; made whole, refused.
  EXPECT_TRUE(put(7, sensitivity, "3"));
  EXPECT_FALSE(put(7, unit, "V"));
  std::ifstream in(sensors_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

TEST_F(ServerWindowTest, TheRecordingButtonStopsAndStarts) {
  ServerWindow window(*server_, hub_);
  ASSERT_TRUE(wx_test::ShowOnScreen(window.Window()));
  auto* button = dynamic_cast<wxButton*>(wxWindow::FindWindowByName("record", window.Window()));
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return button->GetLabel() == "Stop recording"; }))
      << "the client's file is open";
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
  EXPECT_TRUE(PumpUntil([&] { return button->GetLabel() == "Stop recording"; }));
  stop_server();
  const auto files = server_->files();
  ASSERT_EQ(files.size(), 2u);
  const std::string key = ServerFeed::ChannelKey(serial_, 0);
  // The first piece (the priming value is answered, not recorded), then
  // the last pieces.
  EXPECT_EQ(values_in(files[0], key), 250u);
  EXPECT_EQ(values_in(files[1], key), 500u);
  EXPECT_EQ(server_->stats().unrecordedValues, 250u * feed_.enabledChannelCount);
}

// With recording on and no client attached no file is open: the button does
// not offer to stop a recording that is not there, and the line says when
// one begins.
TEST_F(ServerWindowTest, TheRecordingButtonSaysWhetherAFileIsOpen) {
  ServerWindow window(*server_, hub_);
  ASSERT_TRUE(wx_test::ShowOnScreen(window.Window()));
  auto* button = dynamic_cast<wxButton*>(wxWindow::FindWindowByName("record", window.Window()));
  auto* line = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("file", window.Window()));
  ASSERT_NE(button, nullptr);
  ASSERT_NE(line, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return button->GetLabel() == "Stop recording"; }));
  EXPECT_TRUE(line->GetLabel().StartsWith("Recording "));
  ctrl_.ReleaseChannels();
  ASSERT_TRUE(PumpUntil(
      [&] { return server_->recordings().empty() && button->GetLabel() == "Don't record"; }));
  EXPECT_EQ(line->GetLabel(), "No file open: recording begins when a client attaches");
  EXPECT_TRUE(server_->recording());
  auto press = [&] {
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
  };
  press();
  EXPECT_FALSE(server_->recording());
  EXPECT_EQ(button->GetLabel(), "Start recording");
  EXPECT_EQ(line->GetLabel(), "Not recording");
  press();
  EXPECT_TRUE(server_->recording());
  EXPECT_EQ(button->GetLabel(), "Don't record");
}

// The channels of the table's view from the top, as far as it shows them.
std::vector<tarvo::monitor::ChannelRow> shown_rows(wxDataViewCtrl* table,
                                                   const ServerWindow& window) {
  std::vector<std::pair<int, tarvo::monitor::ChannelRow>> at;
  wxDataViewItemArray devices, channels;
  table->GetModel()->GetChildren(wxDataViewItem(nullptr), devices);
  for (const wxDataViewItem& d : devices) table->GetModel()->GetChildren(d, channels);
  const auto rows = window.TableRows();
  for (size_t i = 0; i < channels.size() && i < rows.size(); ++i) {
    const wxRect r = table->GetItemRect(channels[i]);
    if (!r.IsEmpty()) at.emplace_back(r.y, rows[i]);
  }
  std::sort(at.begin(), at.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<tarvo::monitor::ChannelRow> out;
  for (auto& [y, row] : at) out.push_back(row);
  return out;
}

// GTK's down arrow (its "ascending") on "Max, 1 s": the largest maxima on
// top; its up arrow: the smallest. The stream is the simulator's own signal:
// module A's 1 V sine above the others' few mV of noise.
TEST_F(ServerWindowTest, TheSortArrowPointsTheWayTheValuesRun) {
  ServerWindow window(*server_, hub_);
  ASSERT_TRUE(wx_test::ShowOnScreen(window.Window()));
  wxDataViewCtrl* table = find<wxDataViewCtrl>(window.Window());
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(PumpUntil([&] {
    stream(250, TestMode::Off);
    const auto rows = window.TableRows();
    return rows.size() == 56 && rows[0].lastSecond.values > 0 && rows[55].lastSecond.values > 0;
  }));
  wxDataViewColumn* max = table->GetColumn(8);
  ASSERT_EQ(max->GetTitle(), "Max, 1 s");
  for (bool gtkAscending : {true, false}) {
    SCOPED_TRACE(gtkAscending ? "down arrow" : "up arrow");
    max->SetSortOrder(gtkAscending);
    auto inOrder = [&](const std::vector<tarvo::monitor::ChannelRow>& shown) {
      for (size_t i = 1; i < shown.size(); ++i)
        if (gtkAscending ? shown[i - 1].lastSecond.max < shown[i].lastSecond.max
                         : shown[i - 1].lastSecond.max > shown[i].lastSecond.max)
          return false;
      return shown.size() >= 6;
    };
    std::vector<tarvo::monitor::ChannelRow> shown;
    EXPECT_TRUE(PumpUntil([&] {
      stream(250, TestMode::Off);
      shown = shown_rows(table, window);
      return inOrder(shown);
    }));
    // The sine's channels have the four largest maxima.
    ASSERT_FALSE(shown.empty());
    if (gtkAscending) {
      EXPECT_LT(shown.front().key.channel, 4);
    } else {
      EXPECT_GE(shown.front().key.channel, 4);
    }
  }
  const char* keep = std::getenv("TARVO_DATASERVER_SORT_SHOT");
  if (keep) {
    EXPECT_TRUE(window.SavePng(keep));
  }
}

// At the default size the table shows more than 8 of the 56 rows; at
// 760 x 520 it keeps a few rows, the scope its least height, and the
// recording's line wraps rather than being cut.
TEST_F(ServerWindowTest, TheLayoutKeepsRoomForTableAndPlots) {
  ServerWindow window(*server_, hub_);
  wxFrame* frame = window.Window();
  ASSERT_TRUE(wx_test::ShowOnScreen(frame));
  wxDataViewCtrl* table = find<wxDataViewCtrl>(frame);
  ASSERT_NE(table, nullptr);
  ASSERT_NE(find<wxSplitterWindow>(frame), nullptr);
  auto* line = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("file", frame));
  auto* disk = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("disk", frame));
  wxWindow* plots = wxWindow::FindWindowByName("plots", frame);
  ASSERT_TRUE(line && disk && plots);
  ASSERT_TRUE(PumpUntil([&] {
    stream(250);
    return window.TableRows().size() == 56 && line->GetLabel().StartsWith("Recording ");
  }));
  size_t atDefault = 0;
  EXPECT_TRUE(PumpUntil([&] { return (atDefault = shown_rows(table, window).size()) > 8; }))
      << atDefault << " rows shown at " << frame->GetSize().x << " x " << frame->GetSize().y;
  RecordProperty("rows_at_default_size", static_cast<int>(atDefault));

  frame->SetSize(760, 520);
  ASSERT_TRUE(PumpUntil([&] { return frame->GetSize() == wxSize(760, 520); }));
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  size_t atSmall = 0;
  EXPECT_TRUE(PumpUntil([&] { return (atSmall = shown_rows(table, window).size()) >= 3; }))
      << atSmall;
  RecordProperty("rows_at_760x520", static_cast<int>(atSmall));
  const int width = frame->GetClientSize().x;
  for (wxStaticText* text : {line, disk}) {
    SCOPED_TRACE(text->GetName().utf8_string());
    EXPECT_GE(text->GetSize().x, text->GetBestSize().x) << "cut";
    EXPECT_LE(text->GetPosition().x + text->GetSize().x, width);
  }
  EXPECT_GE(plots->GetSize().y, plots->GetMinSize().y);
  EXPECT_LE(plots->GetPosition().y + plots->GetSize().y, frame->GetClientSize().y + 1);
  EXPECT_GE(frame->GetMinSize().x, 600);
  EXPECT_LE(frame->GetMinSize().x, 760);
  const char* keep = std::getenv("TARVO_DATASERVER_SMALL_SHOT");
  if (keep) {
    EXPECT_TRUE(window.SavePng(keep));
  }
}

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new WxEnvironment("dataserver_window_test"));

}  // namespace dataserver_window_test
