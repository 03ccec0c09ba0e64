// The two drawn panels: the scope (ticked channels' decimated traces over
// the span, auto or fixed vertical scale, a cursor with its readout) and
// the level bars (every channel's peak of the newest 100 ms against a full
// bar fitted to the largest of them, written above the bars; clipping of
// the channel's own full scale in red). Both draw only what the frame hands
// them.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "monitor/display.h"
#include "monitor/monitor.h"

namespace tarvo::dataserver {

// The vertical range of the scope: the traces' own extent with a margin
// (auto), or +-fixed; never empty.
struct ScopeScale {
  double low = -1;
  double high = 1;
};
ScopeScale scope_scale(const std::vector<tarvo::monitor::TraceView>& traces, bool automatic,
                       double fixed);

// What the scope marks of its trigger: the trigger point across the span,
// the level (when the axis is in the source's unit) and the state.
struct TriggerMarks {
  bool on = false;
  double share = 0;  // of the plot's width
  bool levelShown = false;
  double level = 0;
  wxString state;
  double origin = 1;  // where time 0 is across the plot: 1, the newest value
};

class ScopePanel : public wxPanel {
 public:
  explicit ScopePanel(wxWindow* parent);
  using wxPanel::Show;  // showing and hiding the panel, beside showing traces
  // What to draw; the panel keeps its own copy until the next call.
  void Show(const std::vector<tarvo::monitor::TraceView>& traces, double spanSeconds,
            bool automatic, double fixed);
  // Pixel columns of the plot: the columns a trace should have.
  size_t PlotColumns() const;
  void SetMarks(const TriggerMarks& marks);
  // Told the readout whenever the cursor moves over the plot or leaves it.
  std::function<void(const wxString&)> onReadout;

 private:
  wxRect plot_rect() const;
  void OnPaint(wxPaintEvent&);
  void OnMotion(wxMouseEvent&);
  void OnLeave(wxMouseEvent&);
  void Readout();
  void DrawBackground();

  std::vector<tarvo::monitor::TraceView> traces_;
  TriggerMarks marks_;
  double span_ = 0.1;
  ScopeScale scale_;
  int cursorX_ = -1;  // in the panel, -1 when outside the plot
  int cursorY_ = -1;
  // The grid, labels and legend, and what they were drawn for.
  wxBitmap background_;
  wxSize backgroundSize_;
  ScopeScale backgroundScale_;
  double backgroundSpan_ = 0;
  double backgroundOrigin_ = 1;
  std::vector<std::string> backgroundNames_;
};

class LevelPanel : public wxPanel {
 public:
  explicit LevelPanel(wxWindow* parent);
  using wxPanel::Show;  // showing and hiding the panel, beside showing levels
  void Show(const std::vector<tarvo::monitor::ChannelRow>& rows);

 private:
  void OnPaint(wxPaintEvent&);
  void DrawBackground();
  std::vector<double> Slots(double* width) const;
  bool new_device(size_t i) const;
  // Top of the bars: below the line that says what a full bar is.
  double bars_top() const { return labelHeight_ + 6; }
  std::vector<tarvo::monitor::ChannelRow> rows_;
  // The rows' scale, each Show fitted after the one before.
  tarvo::monitor::LevelScale scale_;
  // The empty slots and labels, and what they were drawn for.
  wxBitmap background_;
  wxSize backgroundSize_;
  std::vector<std::string> backgroundNames_;
  double labelHeight_ = 0;
};

// The colour of the scope's n-th trace.
wxColour trace_colour(size_t n);

}  // namespace tarvo::dataserver
