// Drawing of the scope and the level bars with the window system's vector
// graphics; the traces arrive decimated, one min/max column per pixel.
#include "plots.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "monitor/display.h"

namespace tarvo::dataserver {

namespace {

using tarvo::monitor::ChannelRow;
using tarvo::monitor::Extent;
using tarvo::monitor::TraceView;

// Room around the plot for the axis labels, in pixels.
constexpr int kLeft = 84;
constexpr int kRight = 10;
constexpr int kTop = 8;
constexpr int kBottom = 22;
// Grid divisions across and up the plot.
constexpr int kTimeDivisions = 10;
constexpr int kValueDivisions = 8;
// A peak at or above this share of the channel's full scale is drawn as
// clipping, at or above kNearShare as close to it.
constexpr double kClipShare = 0.999;
constexpr double kNearShare = 0.8;

// Below one second the text is in milliseconds, so -0.05 reads "-50 ms". Anything closer to zero
// than a nanosecond reads "0", which also keeps a negative zero from showing a sign.
wxString time_text(double seconds) {
  const double a = std::fabs(seconds);
  if (a < 1e-9) return "0";
  if (a < 1) return wxString::Format("%.3g ms", seconds * 1e3);
  return wxString::Format("%.3g s", seconds);
}

wxString utf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

const wxColour kBackground(16, 16, 24);

// A bitmap of size in the panels' background colour.
wxBitmap blank(const wxSize& size) {
  // A bitmap needs at least one pixel each way to be drawn into, and a panel's client area can be
  // empty.
  wxBitmap b(std::max(1, size.x), std::max(1, size.y));
  wxMemoryDC dc(b);
  dc.SetBackground(wxBrush(kBackground));
  dc.Clear();
  return b;
}

}  // namespace

wxColour trace_colour(size_t n) {
  static const unsigned char rgb[][3] = {
      {255, 220, 0},   {0, 220, 255},   {255, 80, 200},  {80, 255, 80},
      {255, 140, 0},   {160, 130, 255}, {255, 255, 255}, {0, 160, 110},
      {255, 90, 90},   {150, 200, 255}, {200, 255, 120}, {255, 180, 150},
      {120, 120, 255}, {220, 160, 0},   {0, 255, 200},   {200, 200, 200}};
  const auto& c = rgb[n % (sizeof rgb / sizeof rgb[0])];
  return wxColour(c[0], c[1], c[2]);
}

ScopeScale scope_scale(const std::vector<TraceView>& traces, bool automatic, double fixed) {
  ScopeScale s;
  if (!automatic) {
    const double f = std::isfinite(fixed) && fixed > 0 ? fixed : 1;
    return ScopeScale{-f, f};
  }
  Extent all;
  for (const TraceView& t : traces)
    for (const Extent& e : t.columns)
      if (std::isfinite(e.min) && std::isfinite(e.max)) all.add(e);
  if (all.empty()) return s;
  // A whole number of divisions of 1, 2 or 5 times a power of ten, with a
  // little room: the grid reads well and stays put while the signal moves
  // within it.
  const double lo = all.min, hi = all.max;
  const double margin = hi > lo ? (hi - lo) * 0.02 : std::max(1e-6, std::fabs(hi) * 0.1);
  const double want = (hi - lo + 2 * margin) / kValueDivisions;
  double step = std::pow(10.0, std::floor(std::log10(want)));
  for (int i = 0; i < 8; ++i) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double d = step * m;
      const double low = std::floor((lo - margin) / d) * d;
      if (d >= want && low + d * kValueDivisions >= hi + margin)
        return ScopeScale{low, low + d * kValueDivisions};
    }
    step *= 10;
  }
  return ScopeScale{lo - margin, hi + margin};
}

ScopePanel::ScopePanel(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetMinSize(wxSize(300, 140));
  Bind(wxEVT_PAINT, &ScopePanel::OnPaint, this);
  Bind(wxEVT_MOTION, &ScopePanel::OnMotion, this);
  Bind(wxEVT_LEAVE_WINDOW, &ScopePanel::OnLeave, this);
}

// Width and height are at least 1 however small the panel gets, since the drawing and the readout
// divide by them.
wxRect ScopePanel::plot_rect() const {
  const wxSize size = GetClientSize();
  return wxRect(kLeft, kTop, std::max(1, size.x - kLeft - kRight),
                std::max(1, size.y - kTop - kBottom));
}

size_t ScopePanel::PlotColumns() const { return static_cast<size_t>(plot_rect().width); }

void ScopePanel::SetMarks(const TriggerMarks& marks) { marks_ = marks; }

void ScopePanel::Show(const std::vector<TraceView>& traces, double spanSeconds, bool automatic,
                      double fixed) {
  traces_ = traces;
  span_ = spanSeconds;
  // The scale must be worked out before the repaint and the readout, as both convert between
  // values and pixels with it.
  scale_ = scope_scale(traces_, automatic, fixed);
  Refresh(false);
  // New traces change the values under a cursor that has not moved, so the readout is renewed here
  // too.
  Readout();
}

// The grid, its labels and the legend change only with the size, the scale,
// the span and the traces' names: drawn once into a bitmap and reused.
void ScopePanel::DrawBackground() {
  const wxSize size = GetClientSize();
  std::vector<std::string> names = tarvo::monitor::legend_texts(traces_);
  const std::string unit = tarvo::monitor::axis_unit(traces_);
  names.push_back(unit);
  if (background_.IsOk() && size == backgroundSize_ && scale_.low == backgroundScale_.low &&
      scale_.high == backgroundScale_.high && span_ == backgroundSpan_ &&
      marks_.origin == backgroundOrigin_ && names == backgroundNames_)
    return;
  backgroundOrigin_ = marks_.origin;
  backgroundSize_ = size;
  backgroundScale_ = scale_;
  backgroundSpan_ = span_;
  backgroundNames_ = names;
  background_ = blank(size);
  wxMemoryDC dc(background_);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (!gc) return;
  const wxRect r = plot_rect();
  const double range = scale_.high - scale_.low;
  gc->SetPen(wxPen(wxColour(55, 55, 70), 1));
  wxFont font = GetFont();
  gc->SetFont(font, wxColour(170, 170, 180));
  // A line every tenth of the span through time 0 (the newest value, or the
  // trigger point over a capture), labelled every other one.
  const int first = static_cast<int>(std::ceil(-marks_.origin * kTimeDivisions - 1e-9));
  const int last = static_cast<int>(std::floor((1 - marks_.origin) * kTimeDivisions + 1e-9));
  for (int k = first; k <= last; ++k) {
    const double share = marks_.origin + static_cast<double>(k) / kTimeDivisions;
    const double x = r.x + static_cast<double>(r.width) * share;
    gc->StrokeLine(x, r.y, x, r.GetBottom());
    if (k % 2 == 0) {
      const wxString label = time_text(span_ * k / kTimeDivisions);
      double w, h;
      gc->GetTextExtent(label, &w, &h);
      gc->DrawText(label, std::clamp(x - w / 2, 0.0, r.GetRight() - w), r.GetBottom() + 3);
    }
  }
  // One prefix for the whole axis, from its larger end: labels in the unit.
  const tarvo::monitor::SiScale axis =
      tarvo::monitor::si_scale(std::max(std::fabs(scale_.low), std::fabs(scale_.high)), unit);
  for (int i = 0; i <= kValueDivisions; ++i) {
    const double y = r.y + static_cast<double>(r.height) * i / kValueDivisions;
    gc->StrokeLine(r.x, y, r.GetRight(), y);
    if (i % 2 == 0) {
      const double v = scale_.high - range * i / kValueDivisions;
      const wxString label =
          utf8(tarvo::monitor::scaled_text(std::fabs(v) < range * 1e-9 ? 0.0 : v, axis));
      double w, h;
      gc->GetTextExtent(label, &w, &h);
      gc->DrawText(label, r.x - w - 4, std::clamp(y - h / 2, 0.0, r.GetBottom() - h));
    }
  }
  // The legend: a name per trace, in its colour; a trace identical to one
  // before it (drawn over it) says so.
  double lx = r.x + 6;
  for (size_t t = 0; t < traces_.size(); ++t) {
    const wxString label = utf8(names[t]);
    gc->SetFont(font, trace_colour(t));
    double w, h;
    gc->GetTextExtent(label, &w, &h);
    gc->DrawText(label, lx, r.y + 4);
    lx += w + 14;
  }
  if (traces_.empty()) {
    gc->SetFont(font, wxColour(170, 170, 180));
    gc->DrawText("Tick channels in the table's Scope column to see them here", r.x + 6, r.y + 4);
  }
}

void ScopePanel::OnPaint(wxPaintEvent&) {
  DrawBackground();
  wxAutoBufferedPaintDC dc(this);
  dc.DrawBitmap(background_, 0, 0);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (!gc) return;
  const wxRect r = plot_rect();
  const double range = scale_.high - scale_.low;
  auto y_of = [&](double v) { return r.y + (scale_.high - v) / range * r.height; };

  // Each column a bar one pixel wide from its min to its max, stretched to
  // meet the previous column's: the envelope of every value, however many
  // fell in the column. Each run of filled columns is one outline (along the
  // tops, back along the bottoms), filled in one go: far faster than a
  // stroke or a box per column.
  gc->Clip(r);
  gc->SetAntialiasMode(wxANTIALIAS_NONE);
  gc->SetPen(*wxTRANSPARENT_PEN);
  std::vector<std::pair<double, double>> run;  // top and bottom pixel rows per column
  for (size_t t = 0; t < traces_.size(); ++t) {
    const auto& cols = traces_[t].columns;
    wxGraphicsPath path = gc->CreatePath();
    size_t first = 0;
    auto close_run = [&] {
      if (run.empty()) return;
      const double x0 = r.x + static_cast<double>(first);
      path.MoveToPoint(x0, run[0].first);
      for (size_t i = 0; i < run.size(); ++i) {
        path.AddLineToPoint(x0 + i, run[i].first);
        path.AddLineToPoint(x0 + i + 1, run[i].first);
      }
      for (size_t i = run.size(); i-- > 0;) {
        path.AddLineToPoint(x0 + i + 1, run[i].second + 1);
        path.AddLineToPoint(x0 + i, run[i].second + 1);
      }
      path.CloseSubpath();
      run.clear();
    };
    double lastTop = 0, lastBottom = 0;
    for (size_t c = 0; c < cols.size(); ++c) {
      const Extent& e = cols[c];
      if (e.empty() || !std::isfinite(e.min) || !std::isfinite(e.max)) {
        close_run();
        continue;
      }
      double top = std::floor(std::clamp(y_of(e.max), r.y - 1.0, r.GetBottom() + 1.0));
      double bottom = std::floor(std::clamp(y_of(e.min), r.y - 1.0, r.GetBottom() + 1.0));
      const double ownTop = top, ownBottom = bottom;
      if (run.empty()) {
        first = c;
      } else {
        top = std::min(top, lastBottom);
        bottom = std::max(bottom, lastTop);
      }
      run.emplace_back(top, bottom);
      lastTop = ownTop;
      lastBottom = ownBottom;
    }
    close_run();
    gc->SetBrush(wxBrush(trace_colour(t)));
    gc->FillPath(path, wxWINDING_RULE);
  }
  gc->ResetClip();
  gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);

  // The trigger point and level, dashed, and the trigger's state.
  if (marks_.on) {
    const wxColour mark(255, 150, 40);
    gc->SetPen(wxPen(mark, 1, wxPENSTYLE_SHORT_DASH));
    const double x = std::round(r.x + marks_.share * r.width) + 0.5;
    gc->StrokeLine(x, r.y, x, r.GetBottom());
    if (marks_.levelShown) {
      const double y = y_of(marks_.level);
      if (y >= r.y && y <= r.GetBottom()) {
        gc->StrokeLine(r.x, y, r.GetRight(), y);
        // A solid arrow at the left edge points at the level.
        gc->SetBrush(wxBrush(mark));
        wxGraphicsPath arrow = gc->CreatePath();
        arrow.MoveToPoint(r.x, y - 5);
        arrow.AddLineToPoint(r.x + 8, y);
        arrow.AddLineToPoint(r.x, y + 5);
        arrow.CloseSubpath();
        gc->FillPath(arrow);
      }
    }
    gc->SetFont(GetFont(), mark);
    double w, h;
    gc->GetTextExtent(marks_.state, &w, &h);
    gc->DrawText(marks_.state, r.GetRight() - w - 6, r.y + 4);
  }

  if (cursorX_ >= r.x && cursorX_ < r.GetRight()) {
    gc->SetPen(wxPen(wxColour(200, 200, 200), 1, wxPENSTYLE_DOT));
    gc->StrokeLine(cursorX_ + 0.5, r.y, cursorX_ + 0.5, r.GetBottom());
  }
}

void ScopePanel::OnMotion(wxMouseEvent& e) {
  const wxRect r = plot_rect();
  const wxPoint p = e.GetPosition();
  cursorX_ = r.Contains(p) ? p.x : -1;
  cursorY_ = r.Contains(p) ? p.y : -1;
  Refresh(false);
  Readout();
}

// Without this the line and the readout would stay at the last position after the pointer has left
// the panel.
void ScopePanel::OnLeave(wxMouseEvent&) {
  cursorX_ = cursorY_ = -1;
  Refresh(false);
  Readout();
}

void ScopePanel::Readout() {
  if (!onReadout) return;
  const wxRect r = plot_rect();
  if (cursorX_ < 0) {
    onReadout("Point at the scope to read the values under the cursor");
    return;
  }
  const size_t column = static_cast<size_t>(cursorX_ - r.x);
  const double t = span_ * ((column + 0.5) / r.width - marks_.origin);
  const double v = scale_.high - (scale_.high - scale_.low) * (cursorY_ - r.y) / r.height;
  onReadout(utf8(tarvo::monitor::readout_text(traces_, column, time_text(t).utf8_string(), v)));
}

LevelPanel::LevelPanel(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetMinSize(wxSize(300, 60));
  Bind(wxEVT_PAINT, &LevelPanel::OnPaint, this);
}

void LevelPanel::Show(const std::vector<ChannelRow>& rows) {
  rows_ = rows;
  scale_ = tarvo::monitor::level_scale(rows_, scale_.full);
  Refresh(false);
}

// Where each bar goes: a slot per channel, a gap between devices.
std::vector<double> LevelPanel::Slots(double* width) const {
  const wxSize size = GetClientSize();
  size_t gaps = 0;
  for (size_t i = 1; i < rows_.size(); ++i) gaps += new_device(i);
  const double slot =
      (size.x - 8.0 - gaps * 12.0) / static_cast<double>(std::max<size_t>(1, rows_.size()));
  std::vector<double> xs;
  double x = 4;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (new_device(i)) x += 12;
    xs.push_back(x);
    x += slot;
  }
  *width = std::max(1.0, slot - 2);
  return xs;
}

bool LevelPanel::new_device(size_t i) const {
  // Only neighbours are compared, so the rows must arrive grouped by device. The client is
  // compared too, which separates devices of the same name on two clients. The first row has no
  // neighbour and opens no gap.
  return i > 0 && (rows_[i].key.client != rows_[i - 1].key.client ||
                   rows_[i].description.device != rows_[i - 1].description.device);
}

// The empty slots and the channels' labels change only with the channels
// and the size: drawn once into a bitmap and reused.
void LevelPanel::DrawBackground() {
  const wxSize size = GetClientSize();
  std::vector<std::string> names;
  for (const ChannelRow& r : rows_)
    names.push_back(std::to_string(r.key.client) + "/" + r.description.device + "/" +
                    r.description.name);
  if (background_.IsOk() && size == backgroundSize_ && names == backgroundNames_) return;
  backgroundSize_ = size;
  backgroundNames_ = names;
  background_ = blank(size);
  wxMemoryDC dc(background_);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (!gc || rows_.empty()) return;
  wxFont font = GetFont();
  font.SetPointSize(std::max(6, font.GetPointSize() - 2));
  gc->SetFont(font, wxColour(170, 170, 180));
  double ignored, labelH;
  gc->GetTextExtent("A1", &ignored, &labelH);
  labelHeight_ = labelH;
  double w;
  const std::vector<double> xs = Slots(&w);
  const double top = bars_top(), bottom = size.y - labelH - 4;
  // The widest label sets how many bars share one: every bar's, every
  // other's, every fourth's (one a module), ... counted within each device.
  std::vector<wxString> labels;
  double widest = 0;
  for (const ChannelRow& row : rows_) {
    labels.push_back(
        utf8(tarvo::monitor::channel_label(row.description.name, row.description.device)));
    double tw, th;
    gc->GetTextExtent(labels.back(), &tw, &th);
    widest = std::max(widest, tw);
  }
  const size_t step = tarvo::monitor::label_step(w + 2, widest);
  gc->SetPen(*wxTRANSPARENT_PEN);
  gc->SetBrush(wxBrush(wxColour(40, 40, 52)));
  size_t inDevice = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    inDevice = new_device(i) ? 0 : i == 0 ? 0 : inDevice + 1;
    gc->DrawRectangle(xs[i], top, w, bottom - top);
    if (inDevice % step == 0) {
      double tw, th;
      gc->GetTextExtent(labels[i], &tw, &th);
      // Clipped to the bar and the ones it stands for.
      const double room = (w + 2) * static_cast<double>(step);
      gc->Clip(xs[i] - 1, bottom, room, labelH + 4);
      gc->DrawText(labels[i], xs[i] + std::max(0.0, (w - tw) / 2), bottom + 2);
      gc->ResetClip();
    }
  }
}

void LevelPanel::OnPaint(wxPaintEvent&) {
  DrawBackground();
  wxAutoBufferedPaintDC dc(this);
  dc.DrawBitmap(background_, 0, 0);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (!gc || rows_.empty()) return;
  const wxSize size = GetClientSize();
  double w;
  const std::vector<double> xs = Slots(&w);
  const double top = bars_top(), bottom = size.y - labelHeight_ - 4;
  wxFont font = GetFont();
  font.SetPointSize(std::max(6, font.GetPointSize() - 2));
  gc->SetFont(font, wxColour(170, 170, 180));
  gc->DrawText(utf8(tarvo::monitor::full_bar_text(scale_)), 4, 3);
  gc->SetPen(*wxTRANSPARENT_PEN);
  gc->SetAntialiasMode(wxANTIALIAS_NONE);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ChannelRow& row = rows_[i];
    // No values in the last 100 ms: no bar.
    const double share = scale_.share[i];
    if (share < 0) continue;
    const double level = row.description.level;
    const bool clipping = level > 0 && row.peak100ms >= kClipShare * level;
    const bool near = level > 0 && row.peak100ms >= kNearShare * level;
    const bool off = row.description.state != 2;
    wxColour fill = clipping ? wxColour(240, 40, 40)
                    : off    ? wxColour(90, 90, 90)
                    : near   ? wxColour(240, 200, 0)
                             : wxColour(40, 200, 90);
    gc->SetBrush(wxBrush(fill));
    const double h = std::round((bottom - top) * share);
    gc->DrawRectangle(std::round(xs[i]), bottom - h, std::round(w), h);
  }
}

}  // namespace tarvo::dataserver
