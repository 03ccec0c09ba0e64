// The spectrum view beside the scope: the chosen channels' averaged spectra
// over a linear or log frequency axis up to Nyquist, levels as RMS, peak or
// dB, the highest peaks marked and listed, and a cursor readout. It draws
// only what the frame hands it: the spectra come computed from the hub.
#pragma once

#include <wx/panel.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/spectrum.h"

namespace tarvo::dataserver {

class SpectrumPanel : public wxPanel {
 public:
  explicit SpectrumPanel(wxWindow* parent);
  using wxPanel::Show;  // showing and hiding the panel, beside showing spectra
  // What to draw; the panel keeps its own copy until the next call.
  // prefixed, per spectrum: whether its levels take an SI prefix before the
  // unit (not for a sensor's unit, where "g" is the acceleration).
  void Show(const std::vector<monitor::SpectrumView>& spectra,
            const monitor::SpectrumDisplay& display, const std::vector<bool>& prefixed);
  // Told the readout whenever the cursor moves over the plot or leaves it.
  std::function<void(const wxString&)> onReadout;

 private:
  wxRect plot_rect() const;
  void Fit();
  void OnPaint(wxPaintEvent&);
  void OnMotion(wxMouseEvent&);
  void Readout();

  std::vector<monitor::SpectrumView> spectra_;
  monitor::SpectrumDisplay display_;
  std::vector<bool> prefixed_;
  double low_ = 0, high_ = 1;                 // Hz across the plot
  double bottom_ = 0, top_ = 1;               // levels up the plot, in the display's scale
  std::vector<std::vector<double>> columns_;  // per spectrum, per pixel column
  int cursorX_ = -1;
};

}  // namespace tarvo::dataserver
