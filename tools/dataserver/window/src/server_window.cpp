// The window's frame: its controls in sizers (the table and the plots on the
// two sides of a splitter), the timer that takes what the hub and the server
// show and hands it to the table, the level bars, the scope with its trigger
// and the spectrum view, the recording's button, and the menu that exports
// what is on screen.
#include "dswindow/server_window.h"

#include <wx/accel.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/menu.h>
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
#include <fstream>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "monitor/display.h"
#include "plots.h"
#include "sensor_edits.h"
#include "spectrum_panel.h"
#include "table_model.h"
#include "ui_wx/wx_window.h"

namespace tarvo::dataserver {

namespace {

using tarvo::monitor::ChannelKey;
using tarvo::monitor::ChannelRow;
using tarvo::monitor::ScopeView;
using tarvo::monitor::ScopeWindow;
using tarvo::monitor::SpectrumDisplay;
using tarvo::monitor::SpectrumRequest;
using tarvo::monitor::SpectrumView;
using tarvo::monitor::TraceView;
using tarvo::monitor::TriggerEdge;
using tarvo::monitor::TriggerMode;
using tarvo::monitor::TriggerRequest;

// About 30 frames a second.
constexpr int kFrameMs = 33;
// The level bars are redrawn every this many frames, the table and the
// recording's line less often: what they show changes by the second.
constexpr unsigned kLevelFrames = 3;
// 30 frames of 33 ms are 990 ms, so about once a second. It is a multiple of kLevelFrames, so a
// table frame also takes new rows first.
constexpr unsigned kTableFrames = 30;
// The spectra are taken anew every this many frames (10 a second).
constexpr unsigned kSpectrumFrames = 3;
// The trigger's hysteresis, as a share of its source's peak-to-peak over
// the last second: noise on an edge gives one trigger, not a burst.
constexpr double kHysteresisShare = 0.02;
// Menu items.
constexpr int kExportSpectrum = wxID_HIGHEST + 1;
// Counting up from wxID_HIGHEST keeps these ids clear of the window system's stock ones.
constexpr int kSavePicture = wxID_HIGHEST + 2;
// The disk is shown as nearly full below this share free.
constexpr double kLowDiskShare = 0.05;
// Channels ticked for the scope when the operator has ticked none yet, and
// for the spectrum (each spectrum costs the model's thread its transforms).
constexpr size_t kFirstTicks = 4;
constexpr size_t kFirstSpectra = 1;
// The smallest the window gets, and the least of the table's height (its
// header and about four rows) the splitter leaves it; the table and the
// plots start with half of the splitter's height each.
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 480;
constexpr int kMinTableHeight = 120;

// The window system, from StartWindowSystem to EndWindowSystem.
std::unique_ptr<WxRuntime> windowSystem;

// The units are decimal and tested from the largest down: 1,500,000 bytes reach the second test
// and give "1.5 MB", and 512 falls through to "512 B".
wxString bytes_text(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return wxString::Format("%.1f GB", b / 1e9);
  if (b >= 1e6) return wxString::Format("%.1f MB", b / 1e6);
  if (b >= 1e3) return wxString::Format("%.1f kB", b / 1e3);
  return wxString::Format("%llu B", static_cast<unsigned long long>(bytes));
}

// The fraction of a second is dropped and the hours do not wrap at a day: 3725.9 s gives 3725 /
// 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, so "01:02:05".
wxString duration_text(double seconds) {
  const long s = static_cast<long>(seconds);
  return wxString::Format("%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

// Spans below a second read in milliseconds: 0.05 gives "50 ms" and 2 gives "2 s".
wxString span_text(double seconds) {
  return seconds < 1 ? wxString::Format("%g ms", seconds * 1e3) : wxString::Format("%g s", seconds);
}

}  // namespace

// A std::runtime_error from the start becomes false and leaves windowSystem empty; an exception of
// another type passes on to the caller.
bool StartWindowSystem(int& argc, char** argv) {
  try {
    windowSystem = std::make_unique<WxRuntime>(argc, argv);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

// Goes through the application object without a check, so the window system must have been started
// and not ended yet.
void RunWindowLoop() { wxTheApp->OnRun(); }

void EndWindowSystem() { windowSystem.reset(); }

// The one list behind the span control: its entries are appended in this order and span() indexes
// the list with the control's selection, so position i means the same in both. Being static, the
// reference stays valid.
const std::vector<double>& ServerWindow::Spans() {
  static const std::vector<double> spans = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10};
  return spans;
}

// Works as Spans() does for the resolution control: the selection is an index into this list, so
// the two must keep the same order.
const std::vector<double>& ServerWindow::Resolutions() {
  static const std::vector<double> resolutions = {0.5, 1, 2, 5, 10, 25, 50, 100, 200};
  return resolutions;
}

namespace {

// The entry of a list nearest to a value.
int nearest(const std::vector<double>& list, double value) {
  // Only a strictly smaller distance replaces the best so far, so a tie keeps the earlier entry:
  // 7.5 between 5 and 10 gives 5. An empty list gives 0.
  size_t best = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (std::fabs(list[i] - value) < std::fabs(list[best] - value)) best = i;
  return static_cast<int>(best);
}

wxString trigger_state_text(const ScopeView& v) {
  switch (v.state) {
    case ScopeWindow::State::Waiting:
      return "Waiting for a trigger";
    case ScopeWindow::State::Triggered:
      return "Triggered";
    case ScopeWindow::State::FreeRunning:
      return "Auto: no trigger";
    case ScopeWindow::State::Held:
      return "Held: press Arm";
  }
  return "";
}

}  // namespace

// The real window behind ServerWindow. The controls themselves hold most of the settings: the Send
// methods, Request(), Display() and span() read them back when needed, and the setters called from
// outside write to the controls and then follow the same path as the operator. The ticked channels
// are kept here, because the table's model asks for them.
class ServerWindow::Frame : public wxFrame {
 public:
  // Builds the controls first, then binds the events, then runs one frame before the window is
  // shown. That order matters: OnFrame() and Draw() use nearly all of the controls, so they must
  // not run before these exist.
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
    recording->Add(disk_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxBOTTOM, 12);
    // What is on screen goes out from this menu (and its keys).
    export_ = new wxButton(this, wxID_ANY, "Export...");
    export_->SetName("export");
    recording->Add(export_, 0, wxALIGN_CENTER_VERTICAL | wxBOTTOM, 8);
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
    // A new model starts with one reference, and associating it adds the control's own. Dropping
    // the first leaves the control as the holder, so the raw pointer kept here is good for as long
    // as the table lives.
    model_ = new ChannelTableModel;
    // The model keeps no ticks of its own but asks the frame through these callbacks, so a tick
    // set by the operator and one set by a caller go through the same checks and limits.
    model_->isTicked = [this](const ChannelKey& k) { return IsTicked(k); };
    model_->onTick = [this](const ChannelKey& k, bool on) { return Tick(k, on); };
    model_->isSpectrum = [this](const ChannelKey& k) { return HasSpectrum(k); };
    model_->onSpectrum = [this](const ChannelKey& k, bool on) { return TickSpectrum(k, on); };
    // The sensor table must be read once before the model can ask for it: until then sensor()
    // finds no table and reports no sensor for any channel.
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
        // The levels and the spectrum's tick after the stream's counts.
        {"Peak, 1 s", ChannelTableModel::kPeak, 90},
        {"Pk-pk, 1 s", ChannelTableModel::kPeakToPeak, 90},
        {"Crest, 1 s", ChannelTableModel::kCrest, 84},
        {"Band RMS", ChannelTableModel::kBandRms, 90},
    };
    // Columns appear in the order they are appended, so the two toggle columns are added inside
    // the loop, right after the column each should follow: Scope after the name, Spectrum after
    // the band RMS.
    for (const Column& c : columns) {
      table_->AppendTextColumn(c.label, c.column, wxDATAVIEW_CELL_INERT, c.width,
                               c.column == ChannelTableModel::kName ? wxALIGN_LEFT : wxALIGN_RIGHT,
                               flags);
      if (c.column == ChannelTableModel::kBandRms)
        table_->AppendToggleColumn("Spectrum", ChannelTableModel::kSpectrum,
                                   wxDATAVIEW_CELL_ACTIVATABLE, 76, wxALIGN_CENTER, flags);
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

    // The scope on the left, the spectrum view on the right, each with its
    // controls above it (wrapping where the window is narrow).
    auto* views = new wxBoxSizer(wxHORIZONTAL);
    auto* scopeSide = new wxBoxSizer(wxVERTICAL);
    auto* controls = new wxWrapSizer(wxHORIZONTAL);
    span_ = new wxChoice(plots, wxID_ANY);
    for (double s : Spans()) span_->Append(span_text(s));
    // The first entry is 10 ms, which is also what traceSpan_ starts with.
    span_->SetSelection(0);
    auto_ = new wxCheckBox(plots, wxID_ANY, "Auto scale");
    auto_->SetValue(true);
    // The least value of 1e-3 keeps the fixed scale above zero, since scope_scale() replaces a
    // scale that is not positive by 1. The box starts disabled because auto scale starts checked.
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
    controls->Add(freeze_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    BuildTriggerControls(plots, controls);
    scopeSide->Add(controls, 0, wxEXPAND | wxTOP | wxBOTTOM, 6);

    scope_ = new ScopePanel(plots);
    // Beside the spectrum's, the scope's least height leaves the table its
    // rows in a small window.
    scope_->SetMinSize(wxSize(300, 120));
    scopeSide->Add(scope_, 1, wxEXPAND);
    // The text changes with each cursor move, so the label keeps its width and cuts a long text
    // short instead of resizing with it. The tooltip set below carries the whole text.
    readout_ = new wxStaticText(plots, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    readout_->SetName("readout");
    scopeSide->Add(readout_, 0, wxEXPAND | wxTOP, 6);
    scope_->onReadout = [this](const wxString& text) {
      readout_->SetLabel(text);
      readout_->SetToolTip(text);
    };
    views->Add(scopeSide, 1, wxEXPAND | wxRIGHT, 6);

    auto* spectrumSide = new wxBoxSizer(wxVERTICAL);
    auto* spectrumControls = new wxWrapSizer(wxHORIZONTAL);
    BuildSpectrumControls(plots, spectrumControls);
    spectrumSide->Add(spectrumControls, 0, wxEXPAND | wxTOP | wxBOTTOM, 6);
    spectrum_ = new SpectrumPanel(plots);
    spectrum_->SetName("spectrum");
    spectrumSide->Add(spectrum_, 1, wxEXPAND);
    spectrumReadout_ = new wxStaticText(plots, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                        wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    spectrumReadout_->SetName("spectrum readout");
    spectrumSide->Add(spectrumReadout_, 0, wxEXPAND | wxTOP, 6);
    spectrum_->onReadout = [this](const wxString& text) {
      spectrumReadout_->SetLabel(text);
      spectrumReadout_->SetToolTip(text);
    };
    views->Add(spectrumSide, 1, wxEXPAND);
    // Stretches by 5 against the level bars' 2, so the views get about five sevenths of the height
    // the two share, as far as their least sizes allow.
    below->Add(views, 5, wxEXPAND);
    plots->SetSizer(below);
    plots->SetMinSize(below->GetMinSize());
    split->SplitHorizontally(table_, plots);
    root->Add(split, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
    SetSizer(root);

    // The line is brought up to date at once, as the next table frame may be about a second away.
    record_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
      server_.set_recording(!server_.recording());
      ShowRecording();
    });
    // The span is part of the trigger request, so the hub has to be told of a new one before the
    // traces are drawn again.
    span_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
      SendTrigger();
      Draw();
    });
    auto_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
      fixed_->Enable(!auto_->GetValue());
      Draw();
    });
    fixed_->Bind(wxEVT_SPINCTRLDOUBLE, [this](wxSpinDoubleEvent&) { Draw(); });
    freeze_->Bind(wxEVT_TOGGLEBUTTON, [this](wxCommandEvent&) { Draw(); });
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnFrame(); });
    BuildMenu();
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
      // Stopped before Destroy(), which only schedules a top-level window's deletion: otherwise
      // frames could still run on a window that is on its way out.
      timer_.Stop();
      Destroy();
    });

    // frame_ is 0 here, and 0 is a multiple of every interval, so this one call fills the level
    // bars, the table, the recording's line, the spectra and the scope.
    OnFrame();
    Show();
    timer_.Start(kFrameMs);
  }

  // ServerWindow holds the same flag and learns from it that its pointer to this frame is no
  // longer valid, whoever closed the window.
  ~Frame() override { *alive_ = false; }

  // Takes the nearest span on offer, the shorter on a tie: 0.3 s is 0.1 from 0.2 and 0.2 from 0.5,
  // so it becomes 0.2.
  void SetSpan(double seconds) {
    const auto& spans = Spans();
    size_t best = 0;
    for (size_t i = 0; i < spans.size(); ++i)
      if (std::fabs(spans[i] - seconds) < std::fabs(spans[best] - seconds)) best = i;
    // Setting a selection from code raises no choice event, so the work of the control's handler
    // is done by the two calls below.
    span_->SetSelection(static_cast<int>(best));
    SendTrigger();
    Draw();
  }
  void SetFrozen(bool frozen) {
    freeze_->SetValue(frozen);
    Draw();
  }

  // Loads a request into the trigger controls and sends it from there. The source must be in the
  // scope before it can be chosen, so the order is: tick it, rebuild the source list, select it.
  // No request just selects Off and leaves the other controls as they are.
  void SetTrigger(const std::optional<TriggerRequest>& t) {
    if (!t) {
      triggerMode_->SetSelection(0);
    } else {
      if (!IsTicked(t->source)) Tick(t->source, true);
      // The numbers are positions in the mode control, filled as Off, Auto, Normal, Single;
      // SendTrigger() reads them back by the same order.
      triggerMode_->SetSelection(t->settings.mode == TriggerMode::Auto     ? 1
                                 : t->settings.mode == TriggerMode::Normal ? 2
                                                                           : 3);
      triggerEdge_->SetSelection(t->settings.edge == TriggerEdge::Rising ? 0 : 1);
      // The request is in the values' unit (mV); the box in the shown one.
      const auto sensor = SensorOf(t->source);
      // Undone by the multiplication in SendTrigger(): with a sensor of 10.2 mV per unit a level
      // of 51 mV is shown as 5, and is sent as 51 again.
      triggerLevel_->SetValue(t->settings.level / (sensor ? sensor->sensitivity : 1));
      // The request holds the share before the trigger as a fraction and the box as whole percent:
      // 0.25 becomes 25. Rounding, not cutting, keeps a product such as 28.999... at 29.
      triggerPre_->SetValue(static_cast<int>(std::lround(t->settings.pre * 100)));
      ShowSources();
      const auto at = std::find(ticked_.begin(), ticked_.end(), t->source);
      // When the source could not be ticked, for instance because the scope is full, it is not
      // found here and the selection made by ShowSources() stands.
      if (at != ticked_.end()) triggerSource_->SetSelection(static_cast<int>(at - ticked_.begin()));
      SetSpan(t->seconds);
    }
    // Needed when no request was given: with one, SetSpan() has already sent the trigger.
    SendTrigger();
    Draw();
  }
  void Rearm() {
    hub_->rearm_trigger();
    Draw();
  }
  const ScopeView& Scope() const { return scopeView_; }

  bool HasSpectrum(const ChannelKey& k) const {
    return std::find(spectrumTicked_.begin(), spectrumTicked_.end(), k) != spectrumTicked_.end();
  }
  // False means the channel is not in the table or the limit is reached; asking for the state it
  // already has is a success that changes nothing. Only a real change marks the choice as the
  // operator's, after which ShowTable() no longer picks a channel itself.
  bool TickSpectrum(const ChannelKey& k, bool on) {
    if (!model_->Has(k)) return false;
    if (on == HasSpectrum(k)) return true;
    if (on) {
      if (spectrumTicked_.size() >= kMaxSpectra) return false;
      spectrumTicked_.push_back(k);
    } else {
      std::erase(spectrumTicked_, k);
    }
    operatorSpectrum_ = true;
    SendSpectra();
    return true;
  }
  const std::vector<ChannelKey>& SpectrumTicked() const { return spectrumTicked_; }
  // The settings go into the controls and SendSpectra() reads them back, so a resolution that is
  // not on the list becomes the nearest one: 30 Hz is 5 from 25 and 20 from 50, and 25 is used.
  void SetSpectrum(const SpectrumRequest& r, const SpectrumDisplay& d) {
    window_->SetSelection(r.window == tarvo::monitor::SpectrumWindow::Hann      ? 0
                          : r.window == tarvo::monitor::SpectrumWindow::FlatTop ? 1
                                                                                : 2);
    resolution_->SetSelection(nearest(Resolutions(), r.resolution));
    averaging_->SetSelection(r.averaging == tarvo::monitor::Averaging::Linear ? 0 : 1);
    averages_->SetValue(static_cast<int>(r.averages));
    bandLow_->SetValue(r.bandLow);
    bandHigh_->SetValue(r.bandHigh);
    scale_->SetSelection(d.scale == tarvo::monitor::AmplitudeScale::Rms    ? 0
                         : d.scale == tarvo::monitor::AmplitudeScale::Peak ? 1
                                                                           : 2);
    reference_->SetValue(d.reference);
    logFrequency_->SetValue(d.logFrequency);
    SendSpectra();
  }
  const std::vector<SpectrumView>& Spectra() const { return spectra_; }

  // Writes the spectra as the view has them, already in the sensors' units. Channels without lines
  // yet are left out, and when none has lines the file is not even opened, so an existing one
  // stays untouched. Entry i of spectraPrefixed_ belongs to entry i of spectra_.
  bool SaveSpectrumCsv(const std::string& path) const {
    std::vector<tarvo::monitor::NamedSpectrum> named;
    for (size_t i = 0; i < spectra_.size(); ++i) {
      const SpectrumView& v = spectra_[i];
      if (!v.spectrum.power.empty())
        named.push_back({tarvo::monitor::channel_label(v.name, v.device), v.unit, v.spectrum,
                         spectraPrefixed_[i]});
    }
    if (named.empty()) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << tarvo::monitor::spectrum_csv(named, Display());
    // Closing flushes what is still buffered, so the state returned next covers a failed last
    // write as well as a failed open or an earlier write.
    out.close();
    return static_cast<bool>(out);
  }
  bool Frozen() const { return freeze_->GetValue(); }

  bool IsTicked(const ChannelKey& k) const {
    return std::find(ticked_.begin(), ticked_.end(), k) != ticked_.end();
  }
  // The source list is rebuilt before the trigger is sent, because SendTrigger() takes its source
  // from that list. Unticking the trigger's source therefore moves the trigger to the first
  // channel left, or turns it off at the hub when none is left.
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
    ShowSources();
    SendTrigger();
    Draw();
    return true;
  }
  const std::vector<ChannelKey>& Ticked() const { return ticked_; }
  const std::vector<TraceView>& Traces() const { return traces_; }
  std::vector<ChannelRow> TableRows() const { return model_->Rows(); }

  bool SavePng(const std::string& path) {
    // The picture is copied from the window on the screen, so the window is brought to the front
    // and its pending painting is done first.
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
    // The inner block has ended the memory DC by now, which releases the bitmap: it should not be
    // selected into a DC while it is being saved.
    return picture.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
  }

 private:
  // A control with no selection gives -1, which is taken as the first span.
  double span() const { return Spans()[static_cast<size_t>(std::max(0, span_->GetSelection()))]; }

  // One timer tick. The rows are taken first because the table, the spectra and the scope look up
  // names, units and sensors in them.
  void OnFrame() {
    // The callback may be empty and is tested first. The return keeps the rest of the frame from
    // running on a window that is closing.
    if (serverEnded_ && serverEnded_()) {
      Close();
      return;
    }
    // Three frames of 33 ms are 99 ms, close to the 100 ms over which the bars show their peak.
    if (frame_ % kLevelFrames == 0) {
      rows_ = hub_->rows();
      levels_->Show(rows_);
    }
    if (frame_ % kTableFrames == 0) {
      ShowTable();
      ShowRecording();
    }
    if (frame_ % kSpectrumFrames == 0) ShowSpectra(false);
    ++frame_;
    Draw();
  }

  void ShowTable() {
    sensorEdits_.refresh();
    // Compared first so that the layout is only redone when the note's text, and with it its
    // width, changes.
    if (sensorNote_->GetLabel().utf8_string() != sensorEdits_.note()) {
      sensorNote_->SetLabel(wxString::FromUTF8(sensorEdits_.note()));
      Layout();
    }
    if (model_->Update(rows_, std::chrono::steady_clock::now())) {
      for (const wxDataViewItem& d : model_->Devices()) table_->Expand(d);
      // Channels that left leave the scope and the spectra.
      std::erase_if(ticked_, [this](const ChannelKey& k) { return !model_->Has(k); });
      // The sizes before and after tell whether a spectrum's channel left; only then does the hub
      // need a new list.
      const size_t spectra = spectrumTicked_.size();
      std::erase_if(spectrumTicked_, [this](const ChannelKey& k) { return !model_->Has(k); });
      if (spectrumTicked_.size() != spectra) SendSpectra();
    } else if (table_->GetSortingColumn()) {
      // Sorted by a column whose values move: the order follows them.
      model_->Resort();
    }
    // Until the operator ticks channels, the scope shows the first ones on.
    if (!operatorTicked_ && ticked_.empty()) {
      // Added straight to the list and not through Tick(), so operatorTicked_ stays false: should
      // all of these channels leave later, the first ones on are picked again.
      for (const ChannelRow& r : rows_)
        if (r.description.state == 2 && ticked_.size() < kFirstTicks) ticked_.push_back(r.key);
      if (!ticked_.empty()) {
        ShowSources();
        SendTrigger();
      }
    }
    // The spectrum likewise, of the first channel on.
    if (!operatorSpectrum_ && spectrumTicked_.empty()) {
      // Also bypasses TickSpectrum(), so this pick does not count as the operator's and can be
      // made again once the channel has left.
      for (const ChannelRow& r : rows_)
        if (r.description.state == 2 && spectrumTicked_.size() < kFirstSpectra)
          spectrumTicked_.push_back(r.key);
      if (!spectrumTicked_.empty()) SendSpectra();
    }
  }

  void ShowRecording() {
    const bool on = server_.recording();
    // A file can still be listed after recording was switched off, so the texts below depend on
    // both the switch and the list.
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
      // Only the file's name is shown: "/data/run1.bin" has its last slash at 5 and gives
      // "run1.bin". A path without a slash is shown whole.
      const size_t slash = f.path.rfind('/');
      text = wxString::Format(
          "Recording %s, %s, %s",
          wxString::FromUTF8(slash == std::string::npos ? f.path : f.path.substr(slash + 1)),
          bytes_text(f.bytes), duration_text(f.seconds));
      // The details are those of the first file, the rest are only counted: three files add "(and
      // 2 more)".
      if (files.size() > 1) text += wxString::Format(" (and %zu more)", files.size() - 1);
      if (!on) text = "Stopping: " + text;
    }
    // Compared before the label is set, as afterwards the two would be equal. The disk's line adds
    // to the same flag, so one layout at the end serves both.
    bool changed = file_->GetLabel() != text;
    file_->SetLabel(text);
    const DiskStatus d = server_.disk();
    // A total of 0 gives no share to work out, so the division is skipped and the line keeps its
    // last text.
    if (d.totalBytes > 0) {
      // For example 40 GB free of 1000 GB is a share of 0.04: shown as 4.0 %, and below
      // kLowDiskShare, so the warning is added in red.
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
    // Freezing holds the view and its traces, not the drawing: the scale controls still act on the
    // held traces, as everything below runs either way.
    if (!freeze_->GetValue()) {
      const size_t columns = scope_->PlotColumns();
      // Kept beside the traces it belongs to, so that choosing another span while frozen does not
      // put wrong times on the held ones.
      traceSpan_ = span();
      scopeView_ = hub_->scope(ticked_, span(), columns);
      traces_ = scopeView_.traces;
      InSensorUnits(traces_);
    }
    TriggerMarks marks;
    marks.on = scopeView_.triggerOn;
    marks.share = scopeView_.triggerShare;
    // The level in the source's shown unit, as the traces are.
    const auto sensor = SensorOf(sourceKey_);
    // The hub works in mV, so the level is brought to the sensor's unit like the traces: 51 mV at
    // 10.2 mV per unit is drawn at 5.
    marks.level = sensor ? scopeView_.level / sensor->sensitivity : scopeView_.level;
    const std::string sourceUnit = sensor ? sensor->unit : scopeView_.sourceUnit;
    // The axis carries a single unit. When that is not the trigger source's, the level has no
    // meaningful height on it, and its line is left out.
    marks.levelShown = marks.on && tarvo::monitor::axis_unit(traces_) == sourceUnit;
    marks.state = trigger_state_text(scopeView_);
    // Over a capture the times count from the trigger point.
    marks.origin = scopeView_.captured ? scopeView_.triggerShare : 1;
    // Must come before Show(): setting the marks asks for no repaint, and Show() uses their origin
    // at once for the times in the cursor readout.
    scope_->SetMarks(marks);
    scope_->Show(traces_, traceSpan_, auto_->GetValue(), fixed_->GetValue());
    const wxString unit = wxString::FromUTF8(tarvo::monitor::axis_unit(traces_));
    if (fixedUnit_->GetLabel() != unit) {
      fixedUnit_->SetLabel(unit);
      fixedUnit_->GetParent()->Layout();
    }
  }

  void BuildTriggerControls(wxWindow* parent, wxSizer* row) {
    triggerMode_ = new wxChoice(parent, wxID_ANY);
    // The order is a contract: SendTrigger() and SetTrigger() use the positions 0 to 3 as numbers.
    for (const char* m : {"Off", "Auto", "Normal", "Single"}) triggerMode_->Append(m);
    triggerMode_->SetSelection(0);
    triggerMode_->SetName("trigger mode");
    triggerSource_ = new wxChoice(parent, wxID_ANY);
    triggerSource_->SetName("trigger source");
    triggerEdge_ = new wxChoice(parent, wxID_ANY);
    triggerEdge_->Append("Rising");
    triggerEdge_->Append("Falling");
    triggerEdge_->SetSelection(0);
    triggerLevel_ = new wxSpinCtrlDouble(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                         wxSP_ARROW_KEYS, -1e6, 1e6, 0, 10);
    triggerLevel_->SetDigits(3);
    triggerLevel_->SetName("trigger level");
    triggerUnit_ = new wxStaticText(parent, wxID_ANY, "");
    triggerPre_ = new wxSpinCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                 wxSP_ARROW_KEYS, 0, 90, 10);
    arm_ = new wxButton(parent, wxID_ANY, "Arm");
    const int flags = wxALIGN_CENTER_VERTICAL | wxRIGHT | wxBOTTOM;
    row->Add(new wxStaticText(parent, wxID_ANY, "Trigger"), 0, flags, 4);
    row->Add(triggerMode_, 0, flags, 4);
    row->Add(triggerSource_, 0, flags, 4);
    row->Add(triggerEdge_, 0, flags, 4);
    row->Add(triggerLevel_, 0, flags, 2);
    row->Add(triggerUnit_, 0, flags, 8);
    row->Add(new wxStaticText(parent, wxID_ANY, "Pre %"), 0, flags, 4);
    row->Add(triggerPre_, 0, flags, 4);
    row->Add(arm_, 0, flags, 0);
    for (wxChoice* c : {triggerMode_, triggerSource_, triggerEdge_})
      c->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
        SendTrigger();
        Draw();
      });
    // The level and the share before the trigger are only sent; the next frame's Draw(), some 33
    // ms later, shows their effect.
    triggerLevel_->Bind(wxEVT_SPINCTRLDOUBLE, [this](wxSpinDoubleEvent&) { SendTrigger(); });
    triggerPre_->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent&) { SendTrigger(); });
    arm_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Rearm(); });
  }

  void BuildSpectrumControls(wxWindow* parent, wxSizer* row) {
    window_ = new wxChoice(parent, wxID_ANY);
    // Request() and SetSpectrum() rely on these positions: 0 Hann, 1 flat top, 2 rectangular.
    for (const char* w : {"Hann", "Flat top", "Rectangular"}) window_->Append(w);
    window_->SetSelection(0);
    resolution_ = new wxChoice(parent, wxID_ANY);
    for (double r : Resolutions()) resolution_->Append(wxString::Format("%g Hz", r));
    resolution_->SetSelection(nearest(Resolutions(), 25));
    averaging_ = new wxChoice(parent, wxID_ANY);
    averaging_->Append("Linear");
    averaging_->Append("Exponential");
    averaging_->SetSelection(0);
    averages_ = new wxSpinCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                               wxSP_ARROW_KEYS, 1, 1000, 8);
    scale_ = new wxChoice(parent, wxID_ANY);
    // Display() and SetSpectrum() rely on these positions: 0 RMS, 1 peak, 2 dB.
    for (const char* s : {"RMS", "Peak", "dB"}) scale_->Append(s);
    scale_->SetSelection(0);
    // The lower limit keeps the reference above zero, which a level in dB, being the logarithm of
    // a ratio to it, needs.
    reference_ = new wxSpinCtrlDouble(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                      wxSP_ARROW_KEYS, 1e-6, 1e6, 1, 1);
    reference_->SetDigits(3);
    logFrequency_ = new wxCheckBox(parent, wxID_ANY, "Log f");
    bandLow_ = new wxSpinCtrlDouble(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                    wxSP_ARROW_KEYS, 0, 2e5, 10, 1);
    bandHigh_ = new wxSpinCtrlDouble(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                     wxSP_ARROW_KEYS, 0, 2e5, 1000, 10);
    const int flags = wxALIGN_CENTER_VERTICAL | wxRIGHT | wxBOTTOM;
    row->Add(new wxStaticText(parent, wxID_ANY, "Window"), 0, flags, 4);
    row->Add(window_, 0, flags, 8);
    row->Add(new wxStaticText(parent, wxID_ANY, "Lines every"), 0, flags, 4);
    row->Add(resolution_, 0, flags, 8);
    row->Add(averaging_, 0, flags, 4);
    row->Add(averages_, 0, flags, 8);
    row->Add(scale_, 0, flags, 4);
    row->Add(new wxStaticText(parent, wxID_ANY, "re"), 0, flags, 4);
    row->Add(reference_, 0, flags, 8);
    row->Add(logFrequency_, 0, flags, 8);
    row->Add(new wxStaticText(parent, wxID_ANY, "Band"), 0, flags, 4);
    row->Add(bandLow_, 0, flags, 2);
    row->Add(new wxStaticText(parent, wxID_ANY, "-"), 0, flags, 2);
    row->Add(bandHigh_, 0, flags, 2);
    row->Add(new wxStaticText(parent, wxID_ANY, "Hz"), 0, flags, 0);
    for (wxChoice* c : {window_, resolution_, averaging_})
      c->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { SendSpectra(); });
    averages_->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent&) { SendSpectra(); });
    for (wxSpinCtrlDouble* c : {bandLow_, bandHigh_})
      c->Bind(wxEVT_SPINCTRLDOUBLE, [this](wxSpinDoubleEvent&) { SendSpectra(); });
    // How the levels are shown changes no spectrum: only the drawing.
    scale_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { ShowSpectra(true); });
    reference_->Bind(wxEVT_SPINCTRLDOUBLE, [this](wxSpinDoubleEvent&) { ShowSpectra(true); });
    logFrequency_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { ShowSpectra(true); });
  }

  // The export menu pops up under its button; its keys work anywhere in
  // the window.
  void BuildMenu() {
    export_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
      // The menu can be a local because PopupMenu() returns only once it is closed. Its items
      // carry the same ids as the accelerator keys, so one handler for each id serves both ways
      // in.
      wxMenu menu;
      menu.Append(kExportSpectrum, "Export spectrum as CSV...\tCtrl+E");
      menu.Append(kSavePicture, "Save window as PNG...\tCtrl+P");
      PopupMenu(&menu, export_->GetPosition() + wxPoint(0, export_->GetSize().y));
    });
    wxAcceleratorEntry keys[] = {{wxACCEL_CTRL, 'E', kExportSpectrum},
                                 {wxACCEL_CTRL, 'P', kSavePicture}};
    // The 2 is the number of entries in keys and has to grow with them.
    SetAcceleratorTable(wxAcceleratorTable(2, keys));
    Bind(
        wxEVT_MENU,
        [this](wxCommandEvent&) {
          wxFileDialog ask(this, "Export spectrum", "", "spectrum.csv", "CSV files (*.csv)|*.csv",
                           wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
          // The file is written only when the dialog ends with OK, so cancelling it writes nothing
          // and leaves no message.
          if (ask.ShowModal() == wxID_OK && !SaveSpectrumCsv(ask.GetPath().utf8_string()))
            SetStatus("The spectrum was not written: " + ask.GetPath());
        },
        kExportSpectrum);
    Bind(
        wxEVT_MENU,
        [this](wxCommandEvent&) {
          wxFileDialog ask(this, "Save picture", "", "dataserver.png", "PNG files (*.png)|*.png",
                           wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
          if (ask.ShowModal() == wxID_OK && !SavePng(ask.GetPath().utf8_string()))
            SetStatus("The picture was not written: " + ask.GetPath());
        },
        kSavePicture);
  }

  // A failed export is said where the cursor readouts are.
  void SetStatus(const wxString& text) { spectrumReadout_->SetLabel(text); }

  // The trigger's source list: the scope's channels.
  void ShowSources() {
    // The selection is remembered by channel, not by position, since positions shift as channels
    // come and go: with A, B, C listed and B selected at 1, unticking A leaves B selected at 0.
    const int at = triggerSource_->GetSelection();
    const ChannelKey before =
        at >= 0 && static_cast<size_t>(at) < sources_.size() ? sources_[at] : ChannelKey{};
    sources_ = ticked_;
    triggerSource_->Clear();
    // Without a match below, the first channel becomes the source; -1, for an empty list, leaves
    // nothing selected.
    int keep = sources_.empty() ? -1 : 0;
    for (size_t i = 0; i < sources_.size(); ++i) {
      wxString name;
      for (const ChannelRow& r : rows_)
        if (r.key == sources_[i])
          name = wxString::FromUTF8(
              tarvo::monitor::channel_label(r.description.name, r.description.device));
      // A channel with no row to take a name from is listed by its number.
      triggerSource_->Append(name.empty() ? wxString::Format("%d", sources_[i].channel) : name);
      // With nothing selected before, the remembered key is only a default one, so it must not
      // count as a match.
      if (sources_[i] == before && at >= 0) keep = static_cast<int>(i);
    }
    if (keep >= 0) triggerSource_->SetSelection(keep);
  }

  // Tells the hub the trigger the controls set.
  void SendTrigger() {
    // Reads the controls and sends the hub one complete request, or none when the mode is Off or
    // no source is selected. Whatever alters the mode, source, edge, level, pre share or span has
    // to end here, because the hub sees nothing of the controls.
    const int mode = triggerMode_->GetSelection();
    const int source = triggerSource_->GetSelection();
    if (mode <= 0 || source < 0 || static_cast<size_t>(source) >= sources_.size()) {
      // Cleared so that Draw() looks up no sensor for a source that is no longer in use.
      sourceKey_ = ChannelKey{};
      hub_->set_trigger(std::nullopt);
      ShowTriggerUnit("");
      return;
    }
    TriggerRequest t;
    t.source = sources_[static_cast<size_t>(source)];
    t.settings.mode = mode == 1   ? TriggerMode::Auto
                      : mode == 2 ? TriggerMode::Normal
                                  : TriggerMode::Single;
    t.settings.edge =
        triggerEdge_->GetSelection() == 1 ? TriggerEdge::Falling : TriggerEdge::Rising;
    // The level is given in the source's shown unit; the values are in mV.
    const auto sensor = SensorOf(t.source);
    // A box showing 5 with a sensor of 10.2 mV per unit sends 51 mV; without a sensor the number
    // is sent as it stands.
    t.settings.level = triggerLevel_->GetValue() * (sensor ? sensor->sensitivity : 1);
    t.settings.pre = triggerPre_->GetValue() / 100.0;
    t.seconds = span();
    for (const ChannelRow& r : rows_)
      if (r.key == t.source) {
        // A source that ran from -100 to 100 mV over the last second gets 0.02 * 200 = 4 mV.
        // Without values the request keeps its default. The figure is taken when the request is
        // sent and does not follow the signal until the next one.
        if (r.lastSecond.values > 0)
          t.settings.hysteresis =
              kHysteresisShare * (double{r.lastSecond.max} - double{r.lastSecond.min});
        ShowTriggerUnit(wxString::FromUTF8(sensor ? sensor->unit : r.description.unit));
      }
    sourceKey_ = t.source;
    hub_->set_trigger(t);
  }

  // The level's unit beside it; the row's widths follow the text.
  void ShowTriggerUnit(const wxString& unit) {
    // This runs on each send, so an unchanged unit returns early and spares the row a new layout.
    if (triggerUnit_->GetLabel() == unit) return;
    triggerUnit_->SetLabel(unit);
    triggerUnit_->GetParent()->Layout();
  }

  SpectrumRequest Request() const {
    SpectrumRequest r;
    const int w = window_->GetSelection();
    r.window = w == 1   ? tarvo::monitor::SpectrumWindow::FlatTop
               : w == 2 ? tarvo::monitor::SpectrumWindow::Rectangular
                        : tarvo::monitor::SpectrumWindow::Hann;
    // No selection gives -1, which is taken as the first resolution on the list.
    r.resolution = Resolutions()[static_cast<size_t>(std::max(0, resolution_->GetSelection()))];
    r.averaging = averaging_->GetSelection() == 1 ? tarvo::monitor::Averaging::Exponential
                                                  : tarvo::monitor::Averaging::Linear;
    // Raised to at least 1 before the cast, since a negative number would turn into a huge
    // unsigned one.
    r.averages = static_cast<unsigned>(std::max(1, averages_->GetValue()));
    r.bandLow = bandLow_->GetValue();
    r.bandHigh = bandHigh_->GetValue();
    return r;
  }
  SpectrumDisplay Display() const {
    SpectrumDisplay d;
    const int s = scale_->GetSelection();
    d.scale = s == 1   ? tarvo::monitor::AmplitudeScale::Peak
              : s == 2 ? tarvo::monitor::AmplitudeScale::Decibel
                       : tarvo::monitor::AmplitudeScale::Rms;
    d.reference = reference_->GetValue();
    d.logFrequency = logFrequency_->GetValue();
    return d;
  }

  // Tells the hub which spectra to compute, and how.
  void SendSpectra() {
    hub_->set_spectra(spectrumTicked_, Request());
    // Redraws at once even if the hub has nothing new yet, so that an unticked channel leaves the
    // view without waiting for a new spectrum.
    ShowSpectra(true);
  }

  // Takes the spectra the hub has newly computed (a copy of their lines,
  // no transform) and hands them to the view when one changed or redraw.
  void ShowSpectra(bool redraw) {
    // Builds the new list in the order of the ticks. Each channel contributes its new spectrum if
    // the hub has one, else the one held from before, else nothing. Channels no longer ticked drop
    // out because they are never looked up.
    std::vector<SpectrumView> now;
    // Differing sizes mean that a channel was added or removed, or that a ticked one still has no
    // spectrum.
    bool changed = redraw || spectraRaw_.size() != spectrumTicked_.size();
    for (const ChannelKey& k : spectrumTicked_) {
      const auto had = std::find_if(spectraRaw_.begin(), spectraRaw_.end(),
                                    [&](const SpectrumView& v) { return v.key == k; });
      SpectrumView view;
      // The version already held tells the hub what this side has, with 0 standing for nothing
      // held; a false answer keeps the old copy.
      if (hub_->spectrum(k, had == spectraRaw_.end() ? 0 : had->version, &view)) {
        now.push_back(std::move(view));
        changed = true;
      } else if (had != spectraRaw_.end()) {
        now.push_back(*had);
      } else {
        changed = true;
      }
    }
    // The mV values are kept apart from the converted ones. Each redraw converts a new copy of
    // them, so a sensitivity is never applied twice, and a changed sensor takes effect on the next
    // redraw without a new spectrum.
    spectraRaw_ = std::move(now);
    if (!changed) return;
    // Shown in the sensor's unit where a channel has one, with no prefix.
    spectra_ = spectraRaw_;
    spectraPrefixed_.clear();
    for (SpectrumView& v : spectra_) {
      const auto sensor = SensorOf(v.key);
      // Pushed for each spectrum, before the channels without a sensor are skipped, so the two
      // lists stay the same length and in step.
      spectraPrefixed_.push_back(!sensor);
      if (!sensor) continue;
      // Power goes with the square of the amplitude, so it is scaled twice. At 10 mV per unit the
      // factor is 0.1: a peak of 20 mV becomes 2 units, and its power of 400 becomes 4.
      const double per = 1 / sensor->sensitivity;
      for (float& p : v.spectrum.power) p = static_cast<float>(p * per * per);
      for (tarvo::monitor::SpectralPeak& p : v.peaks) p.amplitude *= per;
      v.bandRms *= per;
      v.unit = sensor->unit;
    }
    spectrum_->Show(spectra_, Display(), spectraPrefixed_);
  }

  // The saved sensor of a channel in the table, if any.
  std::optional<tarvo::sensors::Sensor> SensorOf(const ChannelKey& key) const {
    // Looks through the rows last taken. A channel not among them has no sensor here, so its
    // values stay in mV; neither does a sensor that is begun but not saved count.
    for (const ChannelRow& r : rows_)
      if (r.key == key) return sensorEdits_.sensor(r);
    return std::nullopt;
  }

  // The traces of channels with a sensor, in the sensor's unit.
  void InSensorUnits(std::vector<TraceView>& traces) const {
    // Changes the traces in place. Those without a row or a saved sensor keep their values and
    // their unit, so one scope can hold both kinds.
    for (TraceView& t : traces) {
      auto row = std::find_if(rows_.begin(), rows_.end(),
                              [&](const ChannelRow& r) { return r.key == t.key; });
      const auto sensor = row != rows_.end() ? sensorEdits_.sensor(*row) : std::nullopt;
      if (!sensor) continue;
      // A factor is worked out once for each trace: at 10.2 mV per unit a column reaching 51 mV
      // then reaches about 5.
      const float per = static_cast<float>(1 / sensor->sensitivity);
      // Empty columns are passed over and stay empty, which the scope draws as a gap in the trace.
      for (tarvo::monitor::Extent& e : t.columns)
        if (!e.empty()) e = {e.min * per, e.max * per};
      t.unit = sensor->unit;
    }
  }

  DataServer& server_;
  std::shared_ptr<tarvo::monitor::MonitorHub> hub_;
  // Asked at each frame; when it says true, the window closes itself.
  std::function<bool()> serverEnded_;
  // Shared with ServerWindow and set to false by the destructor; it outlives the frame for as long
  // as either side holds it.
  std::shared_ptr<bool> alive_;
  wxTimer timer_;
  SensorEdits sensorEdits_;
  // Counts the frames since the start; its remainders decide what else is redrawn beside the
  // scope.
  unsigned frame_ = 0;

  // The controls below belong to their parent windows, which delete them, so these pointers are
  // never deleted here.
  wxButton* record_;
  wxButton* export_;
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
  wxChoice* triggerMode_;
  wxChoice* triggerSource_;
  wxChoice* triggerEdge_;
  wxSpinCtrlDouble* triggerLevel_;
  wxStaticText* triggerUnit_;
  wxSpinCtrl* triggerPre_;
  wxButton* arm_;
  SpectrumPanel* spectrum_;
  wxStaticText* spectrumReadout_;
  wxChoice* window_;
  wxChoice* resolution_;
  wxChoice* averaging_;
  wxSpinCtrl* averages_;
  wxChoice* scale_;
  wxSpinCtrlDouble* reference_;
  wxCheckBox* logFrequency_;
  wxSpinCtrlDouble* bandLow_;
  wxSpinCtrlDouble* bandHigh_;

  // The hub's rows as of the last level frame. Names, units and sensors are all looked up in this
  // copy, so they can be up to three frames old.
  std::vector<ChannelRow> rows_;
  std::vector<ChannelKey> ticked_;
  // Set by the first change made through Tick() and never cleared: from then on an empty scope
  // stays empty instead of being filled with the first channels on.
  bool operatorTicked_ = false;
  // Entry i is the channel behind entry i of the control, so both are rebuilt together in
  // ShowSources() and nowhere else.
  std::vector<ChannelKey> sources_;  // the trigger source list's channels
  std::vector<ChannelKey> spectrumTicked_;
  bool operatorSpectrum_ = false;
  std::vector<SpectrumView> spectraRaw_;  // as the hub gave them, in mV
  std::vector<SpectrumView> spectra_;     // what the spectrum view shows
  std::vector<bool> spectraPrefixed_;     // per spectrum: false in a sensor's unit (no SI prefix)
  // Remembered from the last request sent, so that Draw() converts the level with the sensor of
  // the source the hub is using, not of one merely selected.
  ChannelKey sourceKey_;                  // the trigger's source, when on
  ScopeView scopeView_;                   // what the scope shows: kept while frozen
  std::vector<TraceView> traces_;         // its traces
  double traceSpan_ = 0.01;               // the span they were taken over, in seconds
};

ServerWindow::ServerWindow(DataServer& server, std::shared_ptr<tarvo::monitor::MonitorHub> hub,
                           std::function<bool()> serverEnded)
    : alive_(std::make_shared<bool>(true)) {
  // A plain pointer, because the window system deletes the frame after Destroy(). It must not be
  // followed before IsOpen() has said yes.
  frame_ = new Frame(server, std::move(hub), std::move(serverEnded), alive_);
}

ServerWindow::~ServerWindow() {
  // When the operator has already closed the window, it is gone or about to be deleted, and must
  // not be destroyed a second time.
  if (IsOpen()) frame_->Destroy();
}

// The flag has to be tested first: once it is false the frame no longer exists and must not be
// asked anything. The second test covers the time between Destroy() and the actual deletion.
bool ServerWindow::IsOpen() const { return *alive_ && !frame_->IsBeingDeleted(); }
wxFrame* ServerWindow::Window() const { return IsOpen() ? frame_ : nullptr; }
// This and the calls below pass straight to the frame while the window is open. On a closed window
// the setters do nothing, the calls that report success return false, and the getters return empty
// values.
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
  // The frame's list is copied into the result, so the caller's list stays good after the window
  // closes or the ticks change.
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
void ServerWindow::SetTrigger(const std::optional<TriggerRequest>& trigger) {
  if (IsOpen()) frame_->SetTrigger(trigger);
}
void ServerWindow::Rearm() {
  if (IsOpen()) frame_->Rearm();
}
ScopeView ServerWindow::Scope() const { return IsOpen() ? frame_->Scope() : ScopeView{}; }
bool ServerWindow::TickSpectrum(const ChannelKey& key, bool on) {
  return IsOpen() && frame_->TickSpectrum(key, on);
}
std::vector<ChannelKey> ServerWindow::SpectrumTicked() const {
  return IsOpen() ? frame_->SpectrumTicked() : std::vector<ChannelKey>{};
}
void ServerWindow::SetSpectrum(const SpectrumRequest& request, const SpectrumDisplay& display) {
  if (IsOpen()) frame_->SetSpectrum(request, display);
}
std::vector<SpectrumView> ServerWindow::Spectra() const {
  return IsOpen() ? frame_->Spectra() : std::vector<SpectrumView>{};
}
bool ServerWindow::SaveSpectrumCsv(const std::string& path) const {
  return IsOpen() && frame_->SaveSpectrumCsv(path);
}

}  // namespace tarvo::dataserver
