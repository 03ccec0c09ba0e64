// Drawing of the spectrum view: grid and axes, one line per spectrum through
// its pixel columns, the peaks, and the readout under the cursor.
#include "spectrum_panel.h"

#include <wx/dcbuffer.h>
#include <wx/graphics.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "monitor/display.h"
#include "plots.h"

namespace tarvo::dataserver {

namespace {

using monitor::AmplitudeScale;
using monitor::SpectrumView;

// Room around the plot for the axis labels, in pixels.
constexpr int kLeft = 70;
constexpr int kRight = 10;
constexpr int kTop = 8;
constexpr int kBottom = 22;
// Fit sets top_ to a multiple of 20 on the dB scale, so the grid lines fall on multiples of 20
// only while kDecibelRange over this count is also 20. Change the two together.
constexpr int kLevelDivisions = 8;
constexpr int kFrequencyDivisions = 8;
// The dB axis spans this much below its top: 20 dB a division.
constexpr double kDecibelRange = 160;

const wxColour kBackground(16, 16, 24);
const wxColour kGrid(55, 55, 70);
const wxColour kLabel(170, 170, 180);

wxString utf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

// The least 1, 2 or 5 times a power of ten at or above x > 0.
double nice_above(double x) {
  // For x = 0.03 the logarithm is about -1.52, so decade is 0.01; 0.01 and 0.02 are too small and
  // 0.05 is returned. Zero or a negative x has no decade, so Fit calls this only for a level above
  // 0.
  const double decade = std::pow(10.0, std::floor(std::log10(x)));
  // The tolerance of 1e-9 lets a round number that came out a hair too large by rounding keep its
  // own step, not jump to the next.
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * decade >= x * (1 - 1e-9)) return m * decade;
  return 10 * decade;
}

}  // namespace

SpectrumPanel::SpectrumPanel(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
  // wxAutoBufferedPaintDC needs this style. The background is then not erased before a paint, so
  // OnPaint has to fill the whole panel itself.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetMinSize(wxSize(300, 100));
  Bind(wxEVT_PAINT, &SpectrumPanel::OnPaint, this);
  Bind(wxEVT_MOTION, &SpectrumPanel::OnMotion, this);
  // No motion event follows once the pointer is outside the panel, so the cursor has to be taken
  // off here.
  Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent&) {
    cursorX_ = -1;
    Refresh(false);
    Readout();
  });
  // columns_ holds one value per pixel of plot width, so a new size needs new columns. Skip lets
  // the default size handling run as well.
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    Fit();
    e.Skip();
  });
}

// Width and height stay at least 1 however small the panel gets, because the axis mappings divide
// by them. A client area of 300 by 100 leaves a plot of 220 by 70.
wxRect SpectrumPanel::plot_rect() const {
  const wxSize size = GetClientSize();
  return wxRect(kLeft, kTop, std::max(1, size.x - kLeft - kRight),
                std::max(1, size.y - kTop - kBottom));
}

void SpectrumPanel::Show(const std::vector<SpectrumView>& spectra,
                         const monitor::SpectrumDisplay& display,
                         const std::vector<bool>& prefixed) {
  spectra_ = spectra;
  display_ = display;
  prefixed_ = prefixed;
  // Missing entries count as prefixed and surplus ones are cut, so prefixed_[s] is valid for every
  // index of spectra_.
  prefixed_.resize(spectra_.size(), true);
  // Fit comes first: the readout right after it, and the repaint later, read the axes and columns
  // it computes.
  Fit();
  Refresh(false);
  Readout();
}

// The axes for the spectra, and their columns at the plot's width.
void SpectrumPanel::Fit() {
  high_ = 0;
  double finest = std::numeric_limits<double>::infinity();
  for (const SpectrumView& v : spectra_) {
    if (v.spectrum.power.empty()) continue;
    high_ = std::max(high_, v.spectrum.resolution() * static_cast<double>(v.spectrum.lines()));
    finest = std::min(finest, v.spectrum.resolution());
  }
  // Without a single line to show, the axis runs from 0 to 1 Hz, which keeps its span above zero.
  if (!(high_ > 0)) high_ = 1;
  // A log axis starts at the first line after 0.
  low_ = display_.logFrequency && std::isfinite(finest) ? finest : 0;
  const size_t columns = static_cast<size_t>(plot_rect().width);
  columns_.clear();
  double largest = -std::numeric_limits<double>::infinity();
  for (const SpectrumView& v : spectra_) {
    // An empty spectrum gets its entry too, so that columns_[s] belongs to spectra_[s]; painting
    // and readout index both by the same number.
    columns_.push_back(monitor::spectrum_columns(v.spectrum, display_, low_, high_, columns));
    for (double c : columns_.back())
      if (std::isfinite(c)) largest = std::max(largest, c);
  }
  if (display_.scale == AmplitudeScale::Decibel) {
    // The added 0.25 keeps at least 5 dB free above the largest level: -13 dB gives a top of 0,
    // while -4 dB gives 20. With no finite level above -1e30 the top is 0.
    top_ = std::isfinite(largest) && largest > -1e30 ? std::ceil(largest / 20 + 0.25) * 20 : 0;
    bottom_ = top_ - kDecibelRange;
  } else {
    bottom_ = 0;
    // Five percent of headroom before rounding up: a largest level of 0.03 becomes 0.0315 and the
    // top 0.05.
    top_ = std::isfinite(largest) && largest > 0 ? nice_above(largest * 1.05) : 1;
  }
}

void SpectrumPanel::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(kBackground));
  dc.Clear();
  // Declared after dc and so destroyed before it, as the context draws onto that dc.
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (!gc) return;
  const wxRect r = plot_rect();
  // All spectra share one level axis, and its labels carry the unit of the first.
  const std::string unit = spectra_.empty() ? "" : spectra_.front().unit;
  auto x_of = [&](double f) {
    return r.x + monitor::axis_share(f, low_, high_, display_.logFrequency) * r.width;
  };
  // Levels grow upwards while pixels grow downwards: with top_ 0 and bottom_ -160, a level of -40
  // lies a quarter of the way down. Fit keeps top_ above bottom_, so the divisor is never 0.
  auto y_of = [&](double v) { return r.y + (top_ - v) / (top_ - bottom_) * r.height; };
  wxFont font = GetFont();
  gc->SetFont(font, kLabel);
  gc->SetPen(wxPen(kGrid, 1));
  // Levels up the plot.
  for (int i = 0; i <= kLevelDivisions; ++i) {
    const double y = r.y + static_cast<double>(r.height) * i / kLevelDivisions;
    gc->StrokeLine(r.x, y, r.GetRight(), y);
    if (i % 2 == 0) {
      const double v = top_ - (top_ - bottom_) * i / kLevelDivisions;
      const wxString label =
          display_.scale == AmplitudeScale::Decibel
              ? wxString::Format("%g dB", std::round(v))
              : utf8(monitor::level_text(v, unit, display_, prefixed_.empty() || prefixed_[0]));
      double w, h;
      gc->GetTextExtent(label, &w, &h);
      // The lowest label would hang half its height below the plot, into the row of frequency
      // labels; the clamp pulls it up, and holds the highest one inside the panel.
      gc->DrawText(label, r.x - w - 4, std::clamp(y - h / 2, 0.0, r.GetBottom() - h));
    }
  }
  // Frequencies across: decades on a log axis, equal steps on a linear one.
  std::vector<double> marks;
  if (display_.logFrequency && low_ > 0) {
    // Starts at the first power of ten at or above low_: from 0.5 Hz the marks are 1, 10, 100 and
    // on up to high_.
    for (double f = std::pow(10.0, std::ceil(std::log10(low_))); f <= high_; f *= 10)
      marks.push_back(f);
  } else {
    for (int i = 0; i <= kFrequencyDivisions; ++i)
      marks.push_back(low_ + (high_ - low_) * i / kFrequencyDivisions);
  }
  for (size_t i = 0; i < marks.size(); ++i) {
    const double x = x_of(marks[i]);
    gc->StrokeLine(x, r.y, x, r.GetBottom());
    if (display_.logFrequency || i % 2 == 0) {
      const wxString label = utf8(monitor::si_text(marks[i], "Hz", 3));
      double w, h;
      gc->GetTextExtent(label, &w, &h);
      gc->DrawText(label, std::clamp(x - w / 2, 0.0, r.GetRight() - w), r.GetBottom() + 3);
    }
  }
  // This return also guards the code below, which takes spectra_.front() and prefixed_[0] without
  // asking.
  if (spectra_.empty()) {
    gc->DrawText("Tick channels in the table's Spectrum column to see them here", r.x + 6, r.y + 4);
    return;
  }
  // Each spectrum a line through its columns, in the colour of its place.
  gc->Clip(r);
  for (size_t s = 0; s < columns_.size(); ++s) {
    wxGraphicsPath path = gc->CreatePath();
    bool open = false;
    for (size_t c = 0; c < columns_[s].size(); ++c) {
      const double v = columns_[s][c];
      // A column without a finite level breaks the line: the next finite one starts a new stretch,
      // so no stroke is drawn across the gap.
      if (!std::isfinite(v)) {
        open = false;
        continue;
      }
      const double y = std::clamp(y_of(std::max(v, bottom_)), r.y - 1.0, r.GetBottom() + 1.0);
      if (open)
        path.AddLineToPoint(r.x + c + 0.5, y);
      else
        path.MoveToPoint(r.x + c + 0.5, y);
      open = true;
    }
    gc->SetPen(wxPen(trace_colour(s), 1));
    gc->StrokePath(path);
    // Its peaks: a small mark above each.
    gc->SetBrush(wxBrush(trace_colour(s)));
    gc->SetPen(*wxTRANSPARENT_PEN);
    for (const monitor::SpectralPeak& p : spectra_[s].peaks) {
      const double x = x_of(p.frequency);
      // shown_level is given the square of the amplitude, here and in the peak list below, so a
      // mark and its listed level agree.
      const double y = y_of(monitor::shown_level(p.amplitude * p.amplitude, display_));
      wxGraphicsPath mark = gc->CreatePath();
      // A triangle pointing down, its tip 2 pixels above the peak so that the line itself stays
      // visible.
      mark.MoveToPoint(x, y - 2);
      mark.AddLineToPoint(x - 4, y - 9);
      mark.AddLineToPoint(x + 4, y - 9);
      mark.CloseSubpath();
      gc->FillPath(mark);
    }
  }
  gc->ResetClip();
  // The legend, left, and the first spectrum's peak list, right.
  double lx = r.x + 6;
  for (size_t s = 0; s < spectra_.size(); ++s) {
    const SpectrumView& v = spectra_[s];
    const wxString label = utf8(monitor::channel_label(v.name, v.device)) +
                           wxString::Format(" (%zu lines, %llu avg)", v.spectrum.lines(),
                                            static_cast<unsigned long long>(v.spectrum.records));
    gc->SetFont(font, trace_colour(s));
    double w, h;
    gc->GetTextExtent(label, &w, &h);
    // The last 160 pixels are left to the peak list. The first label that would reach into them
    // ends the legend, even if a later one were short enough.
    if (lx + w > r.GetRight() - 160) break;
    gc->DrawText(label, lx, r.y + 4);
    lx += w + 14;
  }
  const SpectrumView& first = spectra_.front();
  gc->SetFont(font, trace_colour(0));
  double ly = r.y + 4;
  for (const monitor::SpectralPeak& p : first.peaks) {
    const wxString line =
        utf8(monitor::si_text(p.frequency, "Hz", 5) + "  " +
             monitor::level_text(monitor::shown_level(p.amplitude * p.amplitude, display_),
                                 first.unit, display_, prefixed_[0]));
    double w, h;
    gc->GetTextExtent(line, &w, &h);
    gc->DrawText(line, r.GetRight() - w - 6, ly);
    ly += h + 1;
  }
  if (cursorX_ >= r.x && cursorX_ < r.GetRight()) {
    gc->SetPen(wxPen(wxColour(200, 200, 200), 1, wxPENSTYLE_DOT));
    gc->StrokeLine(cursorX_ + 0.5, r.y, cursorX_ + 0.5, r.GetBottom());
  }
}

void SpectrumPanel::OnMotion(wxMouseEvent& e) {
  const wxRect r = plot_rect();
  // Kept in panel coordinates, not counted from the plot's edge; -1 means the pointer is off the
  // plot, the margins included.
  cursorX_ = r.Contains(e.GetPosition()) ? e.GetPosition().x : -1;
  Refresh(false);
  Readout();
}

void SpectrumPanel::Readout() {
  if (!onReadout) return;
  const wxRect r = plot_rect();
  if (cursorX_ < 0) {
    onReadout("Point at the spectrum to read the levels under the cursor");
    return;
  }
  // Not negative, since cursorX_ is either -1 or was inside the plot, whose left edge is fixed.
  // Cursor 75 is column 5, and its centre lies at 5.5 / 220 = 0.025 of the axis on a plot 220
  // wide.
  const size_t column = static_cast<size_t>(cursorX_ - r.x);
  const double f =
      monitor::axis_frequency((column + 0.5) / r.width, low_, high_, display_.logFrequency);
  std::string text = "f " + monitor::si_text(f, "Hz", 5);
  for (size_t s = 0; s < spectra_.size() && s < columns_.size(); ++s) {
    // The panel may have become narrower since the last motion, which leaves the remembered cursor
    // beyond the last column.
    if (column >= columns_[s].size()) continue;
    text += " | " + monitor::channel_label(spectra_[s].name, spectra_[s].device) + " " +
            monitor::level_text(columns_[s][column], spectra_[s].unit, display_, prefixed_[s]);
  }
  onReadout(utf8(text));
}

}  // namespace tarvo::dataserver
