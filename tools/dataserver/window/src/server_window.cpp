// The window's frame: its controls in sizers (the table and the plots on the
// two sides of a splitter), the timer that takes what the hub and the server
// show and hands it to the table, the level bars and the scope, and the
// recording's button.
#include "dswindow/server_window.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/tglbtn.h>
#include <wx/timer.h>
#include <wx/wrapsizer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "monitor/display.h"
#include "plots.h"
#include "sensor_edits.h"
#include "table_model.h"
#include "ui_wx/wx_window.h"

namespace tarvo::dataserver {

namespace {

using tarvo::monitor::ChannelKey;
using tarvo::monitor::ChannelRow;
using tarvo::monitor::TraceView;

// About 30 frames a second.
constexpr int kFrameMs = 33;
// The level bars are redrawn every this many frames, the table and the
// recording's line less often: what they show changes by the second.
constexpr unsigned kLevelFrames = 3;
constexpr unsigned kTableFrames = 30;
// The disk is shown as nearly full below this share free.
constexpr double kLowDiskShare = 0.05;
// Channels ticked for the scope when the operator has ticked none yet.
constexpr size_t kFirstTicks = 4;
// The smallest the window gets, and the least of the table's height (its
// header and about four rows) the splitter leaves it; the table and the
// plots start with half of the splitter's height each.
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 480;
constexpr int kMinTableHeight = 120;

// The window system, from StartWindowSystem to EndWindowSystem.
std::unique_ptr<WxRuntime> windowSystem;

wxString bytes_text(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return wxString::Format("%.1f GB", b / 1e9);
  if (b >= 1e6) return wxString::Format("%.1f MB", b / 1e6);
  if (b >= 1e3) return wxString::Format("%.1f kB", b / 1e3);
  return wxString::Format("%llu B", static_cast<unsigned long long>(bytes));
}

wxString duration_text(double seconds) {
  const long s = static_cast<long>(seconds);
  return wxString::Format("%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

wxString span_text(double seconds) {
  return seconds < 1 ? wxString::Format("%g ms", seconds * 1e3) : wxString::Format("%g s", seconds);
}

}  // namespace

bool StartWindowSystem(int& argc, char** argv) {
  try {
    windowSystem = std::make_unique<WxRuntime>(argc, argv);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

void RunWindowLoop() { wxTheApp->OnRun(); }

void EndWindowSystem() { windowSystem.reset(); }

const std::vector<double>& ServerWindow::Spans() {
  static const std::vector<double> spans = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10};
  return spans;
}

class ServerWindow::Frame : public wxFrame {
 public:
  Frame(DataServer& server, std::shared_ptr<tarvo::monitor::MonitorHub> hub,
        std::function<bool()> serverEnded, std::shared_ptr<bool> alive)
      : wxFrame(nullptr, wxID_ANY, "tarvo-dataserver", wxDefaultPosition, wxSize(1200, 820)),
        server_(server),
        hub_(std::move(hub)),
        serverEnded_(std::move(serverEnded)),
        alive_(std::move(alive)),
        timer_(this),
        sensorEdits_(server.sensors_path()) {
    SetMinSize(wxSize(kMinWidth, kMinHeight));
    auto* root = new wxBoxSizer(wxVERTICAL);

    // The recording's line wraps: the disk's state goes below the file's
    // when the window is too narrow for both.
    auto* recording = new wxWrapSizer(wxHORIZONTAL);
    record_ = new wxButton(this, wxID_ANY, "Stop recording");
    record_->SetName("record");
    file_ = new wxStaticText(this, wxID_ANY, "");
    file_->SetName("file");
    disk_ = new wxStaticText(this, wxID_ANY, "");
    disk_->SetName("disk");
    recording->Add(record_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxBOTTOM, 8);
    recording->Add(file_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxBOTTOM, 12);
    recording->Add(disk_, 0, wxALIGN_CENTER_VERTICAL | wxBOTTOM, 8);
    sensorNote_ = new wxStaticText(this, wxID_ANY, "");
    sensorNote_->SetName("sensor note");
    sensorNote_->SetForegroundColour(*wxRED);
    recording->Add(sensorNote_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxBOTTOM, 12);
    root->Add(recording, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 6);

    // The table above, the plots below; the operator moves the sash.
    auto* split = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                       wxSP_LIVE_UPDATE | wxSP_3DSASH);
    split->SetName("split");
    split->SetMinimumPaneSize(kMinTableHeight);
    split->SetSashGravity(0.5);
    table_ = new wxDataViewCtrl(split, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxDV_ROW_LINES | wxDV_VERT_RULES);
    table_->SetMinSize(wxSize(-1, kMinTableHeight));
    model_ = new ChannelTableModel;
    model_->isTicked = [this](const ChannelKey& k) { return IsTicked(k); };
    model_->onTick = [this](const ChannelKey& k, bool on) { return Tick(k, on); };
    sensorEdits_.refresh();
    model_->sensors = &sensorEdits_;
    table_->AssociateModel(model_);
    model_->DecRef();  // the control holds it
    const int flags = wxDATAVIEW_COL_SORTABLE | wxDATAVIEW_COL_RESIZABLE;
    struct Column {
      const char* label;
      unsigned column;
      int width;
    } columns[] = {
        {"Device / channel", ChannelTableModel::kName, 165},
        {"Unit", ChannelTableModel::kUnit, 64},
        {"State", ChannelTableModel::kState, 66},
        {"Rate, Hz", ChannelTableModel::kFrequency, 92},
        {"Values", ChannelTableModel::kValues, 90},
        {"Values/s", ChannelTableModel::kRate, 98},
        {"Min, 1 s", ChannelTableModel::kMin, 90},
        {"Max, 1 s", ChannelTableModel::kMax, 90},
        {"RMS, 1 s", ChannelTableModel::kRms, 90},
        {"Lost blocks", ChannelTableModel::kLost, 110},
        {"Late blocks", ChannelTableModel::kLate, 110},
    };
    for (const Column& c : columns) {
      table_->AppendTextColumn(c.label, c.column, wxDATAVIEW_CELL_INERT, c.width,
                               c.column == ChannelTableModel::kName ? wxALIGN_LEFT : wxALIGN_RIGHT,
                               flags);
      if (c.column == ChannelTableModel::kName)
        table_->AppendToggleColumn("Scope", ChannelTableModel::kScope, wxDATAVIEW_CELL_ACTIVATABLE,
                                   64, wxALIGN_CENTER, flags);
    }
    // The sensor on each channel, edited in place and saved to the sensor
    // table.
    const Column sensorColumns[] = {
        {"Sensitivity, mV/unit", ChannelTableModel::kSensitivity, 150},
        {"Sensor unit", ChannelTableModel::kSensorUnit, 96},
        {"Sensor label", ChannelTableModel::kLabel, 180},
    };
    for (const Column& c : sensorColumns)
      table_->AppendTextColumn(
          c.label, c.column, wxDATAVIEW_CELL_EDITABLE, c.width,
          c.column == ChannelTableModel::kSensitivity ? wxALIGN_RIGHT : wxALIGN_LEFT, flags);

    auto* plots = new wxPanel(split, wxID_ANY);
    plots->SetName("plots");
    auto* below = new wxBoxSizer(wxVERTICAL);
    below->Add(new wxStaticText(plots, wxID_ANY,
                                "Peak of the last 100 ms against the full bar (red: clipping)"),
               0, wxTOP, 6);
    levels_ = new LevelPanel(plots);
    below->Add(levels_, 2, wxEXPAND);

    auto* controls = new wxBoxSizer(wxHORIZONTAL);
    span_ = new wxChoice(plots, wxID_ANY);
    for (double s : Spans()) span_->Append(span_text(s));
    span_->SetSelection(0);
    auto_ = new wxCheckBox(plots, wxID_ANY, "Auto scale");
    auto_->SetValue(true);
    fixed_ = new wxSpinCtrlDouble(plots, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                  wxSP_ARROW_KEYS, 1e-3, 1e9, 1000, 100);
    fixed_->SetDigits(3);
    fixed_->Enable(false);
    fixedUnit_ = new wxStaticText(plots, wxID_ANY, "");
    fixedUnit_->SetName("fixed unit");
    freeze_ = new wxToggleButton(plots, wxID_ANY, "Freeze");
    controls->Add(new wxStaticText(plots, wxID_ANY, "Span"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
                  4);
    controls->Add(span_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    controls->Add(auto_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    controls->Add(new wxStaticText(plots, wxID_ANY, "Fixed scale \u00b1"), 0,
                  wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    controls->Add(fixed_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    controls->Add(fixedUnit_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    controls->Add(freeze_, 0, wxALIGN_CENTER_VERTICAL);
    below->Add(controls, 0, wxEXPAND | wxTOP | wxBOTTOM, 6);

    scope_ = new ScopePanel(plots);
    below->Add(scope_, 5, wxEXPAND);
    readout_ = new wxStaticText(plots, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    readout_->SetName("readout");
    below->Add(readout_, 0, wxEXPAND | wxTOP, 6);
    scope_->onReadout = [this](const wxString& text) {
      readout_->SetLabel(text);
      readout_->SetToolTip(text);
    };
    plots->SetSizer(below);
    plots->SetMinSize(below->GetMinSize());
    split->SplitHorizontally(table_, plots);
    root->Add(split, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
    SetSizer(root);

    record_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
      server_.set_recording(!server_.recording());
      ShowRecording();
    });
    span_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { Draw(); });
    auto_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
      fixed_->Enable(!auto_->GetValue());
      Draw();
    });
    fixed_->Bind(wxEVT_SPINCTRLDOUBLE, [this](wxSpinDoubleEvent&) { Draw(); });
    freeze_->Bind(wxEVT_TOGGLEBUTTON, [this](wxCommandEvent&) { Draw(); });
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnFrame(); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
      timer_.Stop();
      Destroy();
    });

    OnFrame();
    Show();
    timer_.Start(kFrameMs);
  }

  ~Frame() override { *alive_ = false; }

  void SetSpan(double seconds) {
    const auto& spans = Spans();
    size_t best = 0;
    for (size_t i = 0; i < spans.size(); ++i)
      if (std::fabs(spans[i] - seconds) < std::fabs(spans[best] - seconds)) best = i;
    span_->SetSelection(static_cast<int>(best));
    Draw();
  }
  void SetFrozen(bool frozen) {
    freeze_->SetValue(frozen);
    Draw();
  }
  bool Frozen() const { return freeze_->GetValue(); }

  bool IsTicked(const ChannelKey& k) const {
    return std::find(ticked_.begin(), ticked_.end(), k) != ticked_.end();
  }
  bool Tick(const ChannelKey& k, bool on) {
    if (!model_->Has(k)) return false;
    if (on == IsTicked(k)) return true;
    if (on) {
      if (ticked_.size() >= kMaxTraces) return false;
      ticked_.push_back(k);
    } else {
      std::erase(ticked_, k);
    }
    operatorTicked_ = true;
    Draw();
    return true;
  }
  const std::vector<ChannelKey>& Ticked() const { return ticked_; }
  const std::vector<TraceView>& Traces() const { return traces_; }
  std::vector<ChannelRow> TableRows() const { return model_->Rows(); }

  bool SavePng(const std::string& path) {
    Raise();
    Update();
    wxYield();
    const wxSize size = GetClientSize();
    wxBitmap picture(size);
    {
      wxClientDC source(this);
      wxMemoryDC target(picture);
      if (!target.Blit(0, 0, size.x, size.y, &source, 0, 0)) return false;
    }
    return picture.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
  }

 private:
  double span() const { return Spans()[static_cast<size_t>(std::max(0, span_->GetSelection()))]; }

  void OnFrame() {
    if (serverEnded_ && serverEnded_()) {
      Close();
      return;
    }
    if (frame_ % kLevelFrames == 0) {
      rows_ = hub_->rows();
      levels_->Show(rows_);
    }
    if (frame_ % kTableFrames == 0) {
      ShowTable();
      ShowRecording();
    }
    ++frame_;
    Draw();
  }

  void ShowTable() {
    sensorEdits_.refresh();
    if (sensorNote_->GetLabel().utf8_string() != sensorEdits_.note()) {
      sensorNote_->SetLabel(wxString::FromUTF8(sensorEdits_.note()));
      Layout();
    }
    if (model_->Update(rows_, std::chrono::steady_clock::now())) {
      for (const wxDataViewItem& d : model_->Devices()) table_->Expand(d);
      // Channels that left leave the scope.
      std::erase_if(ticked_, [this](const ChannelKey& k) { return !model_->Has(k); });
    } else if (table_->GetSortingColumn()) {
      // Sorted by a column whose values move: the order follows them.
      model_->Resort();
    }
    // Until the operator ticks channels, the scope shows the first ones on.
    if (!operatorTicked_ && ticked_.empty()) {
      for (const ChannelRow& r : rows_)
        if (r.description.state == 2 && ticked_.size() < kFirstTicks) ticked_.push_back(r.key);
    }
  }

  void ShowRecording() {
    const bool on = server_.recording();
    const std::vector<RecordingStatus> files = server_.recordings();
    // The button says what pressing it does to what the line shows: with
    // recording on and no client attached no file is open yet, and the
    // press only keeps the next attach from being recorded.
    record_->SetLabel(!on ? "Start recording" : files.empty() ? "Don't record" : "Stop recording");
    wxString text;
    if (files.empty()) {
      text = on ? "No file open: recording begins when a client attaches" : "Not recording";
    } else {
      const RecordingStatus& f = files.front();
      const size_t slash = f.path.rfind('/');
      text = wxString::Format(
          "Recording %s, %s, %s",
          wxString::FromUTF8(slash == std::string::npos ? f.path : f.path.substr(slash + 1)),
          bytes_text(f.bytes), duration_text(f.seconds));
      if (files.size() > 1) text += wxString::Format(" (and %zu more)", files.size() - 1);
      if (!on) text = "Stopping: " + text;
    }
    bool changed = file_->GetLabel() != text;
    file_->SetLabel(text);
    const DiskStatus d = server_.disk();
    if (d.totalBytes > 0) {
      const double share = static_cast<double>(d.freeBytes) / static_cast<double>(d.totalBytes);
      wxString line = wxString::Format("Free %s of %s (%.1f %%)", bytes_text(d.freeBytes),
                                       bytes_text(d.totalBytes), share * 100);
      const bool low = share < kLowDiskShare;
      if (low) line += " - the disk is nearly full";
      changed |= disk_->GetLabel() != line;
      disk_->SetLabel(line);
      disk_->SetForegroundColour(low ? *wxRED : GetForegroundColour());
    }
    // The labels' widths follow their texts.
    if (changed) Layout();
  }

  // Takes the traces anew, unless frozen, and draws them.
  void Draw() {
    if (!freeze_->GetValue()) {
      const size_t columns = scope_->PlotColumns();
      traceSpan_ = span();
      traces_.clear();
      for (const ChannelKey& k : ticked_) {
        TraceView view;
        if (hub_->trace(k, span(), columns, &view)) traces_.push_back(std::move(view));
      }
      InSensorUnits(traces_);
    }
    scope_->Show(traces_, traceSpan_, auto_->GetValue(), fixed_->GetValue());
    const wxString unit = wxString::FromUTF8(tarvo::monitor::axis_unit(traces_));
    if (fixedUnit_->GetLabel() != unit) {
      fixedUnit_->SetLabel(unit);
      fixedUnit_->GetParent()->Layout();
    }
  }

  // The traces of channels with a sensor, in the sensor's unit.
  void InSensorUnits(std::vector<TraceView>& traces) const {
    for (TraceView& t : traces) {
      auto row = std::find_if(rows_.begin(), rows_.end(),
                              [&](const ChannelRow& r) { return r.key == t.key; });
      const auto sensor = row != rows_.end() ? sensorEdits_.sensor(*row) : std::nullopt;
      if (!sensor) continue;
      const float per = static_cast<float>(1 / sensor->sensitivity);
      for (tarvo::monitor::Extent& e : t.columns)
        if (!e.empty()) e = {e.min * per, e.max * per};
      t.unit = sensor->unit;
    }
  }

  DataServer& server_;
  std::shared_ptr<tarvo::monitor::MonitorHub> hub_;
  std::function<bool()> serverEnded_;
  std::shared_ptr<bool> alive_;
  wxTimer timer_;
  SensorEdits sensorEdits_;
  unsigned frame_ = 0;

  wxButton* record_;
  wxStaticText* file_;
  wxStaticText* disk_;
  wxStaticText* sensorNote_;
  wxDataViewCtrl* table_;
  ChannelTableModel* model_;
  LevelPanel* levels_;
  wxChoice* span_;
  wxCheckBox* auto_;
  wxSpinCtrlDouble* fixed_;
  wxToggleButton* freeze_;
  wxStaticText* fixedUnit_;
  ScopePanel* scope_;
  wxStaticText* readout_;

  std::vector<ChannelRow> rows_;
  std::vector<ChannelKey> ticked_;
  bool operatorTicked_ = false;
  std::vector<TraceView> traces_;  // what the scope shows: kept while frozen
  double traceSpan_ = 0.01;        // the span they were taken over, in seconds
};

ServerWindow::ServerWindow(DataServer& server, std::shared_ptr<tarvo::monitor::MonitorHub> hub,
                           std::function<bool()> serverEnded)
    : alive_(std::make_shared<bool>(true)) {
  frame_ = new Frame(server, std::move(hub), std::move(serverEnded), alive_);
}

ServerWindow::~ServerWindow() {
  if (IsOpen()) frame_->Destroy();
}

bool ServerWindow::IsOpen() const { return *alive_ && !frame_->IsBeingDeleted(); }
wxFrame* ServerWindow::Window() const { return IsOpen() ? frame_ : nullptr; }
void ServerWindow::SetSpan(double seconds) {
  if (IsOpen()) frame_->SetSpan(seconds);
}
void ServerWindow::SetFrozen(bool frozen) {
  if (IsOpen()) frame_->SetFrozen(frozen);
}
bool ServerWindow::Frozen() const { return IsOpen() && frame_->Frozen(); }
bool ServerWindow::Tick(const ChannelKey& key, bool on) {
  return IsOpen() && frame_->Tick(key, on);
}
std::vector<ChannelKey> ServerWindow::Ticked() const {
  return IsOpen() ? frame_->Ticked() : std::vector<ChannelKey>{};
}
std::vector<TraceView> ServerWindow::Traces() const {
  return IsOpen() ? frame_->Traces() : std::vector<TraceView>{};
}
std::vector<ChannelRow> ServerWindow::TableRows() const {
  return IsOpen() ? frame_->TableRows() : std::vector<ChannelRow>{};
}
bool ServerWindow::SavePng(const std::string& path) const {
  return IsOpen() && frame_->SavePng(path);
}

}  // namespace tarvo::dataserver
