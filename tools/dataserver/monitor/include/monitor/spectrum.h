// The spectrum view's model: windowed FFTs of one channel's stream with 50 %
// overlap, averaged; the lines as amplitudes of the sine that each stands
// for; the highest peaks between lines; the RMS of a band; and the texts the
// window shows and exports. The analyzer runs where the values are folded
// (the monitor's thread); the rest is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarvo::monitor {

enum class SpectrumWindow { Hann, FlatTop, Rectangular };
enum class Averaging { Linear, Exponential };

// Lines of a spectrum: a power of two in this range. A record is twice as
// many values, its lines 0 .. lines - 1 spaced samplingFrequency / record.
inline constexpr size_t kMinLines = 1024;
inline constexpr size_t kMaxLines = 65536;
// The fewest lines that give lines spaced resolution Hz or closer at the
// rate fs, within the range above.
size_t lines_for(double fs, double resolution);

struct SpectrumSettings {
  SpectrumWindow window = SpectrumWindow::Hann;
  size_t lines = 8192;  // as lines_for makes it
  Averaging averaging = Averaging::Linear;
  // Linear: the shown spectrum is the mean of each run of this many records
  // (of the records so far while the first run fills). Exponential: each new
  // record weighs 1 / averages (1 / records while fewer have come).
  unsigned averages = 1;
  friend bool operator==(const SpectrumSettings&, const SpectrumSettings&) = default;
};

// What a window function does to a sine: its mean (the coherent gain), its
// noise bandwidth in lines, and the half width of its main lobe in lines.
struct WindowShape {
  double coherentGain = 1;
  double noiseBandwidth = 1;
  double halfLobe = 1;
};
WindowShape window_shape(SpectrumWindow window);
// The window's n values (periodic: its period is the record).
std::vector<float> window_values(SpectrumWindow window, size_t n);
// The magnitude the window gives a sine offset lines from a line, relative
// to one on the line (1 at 0): the shape that the peak interpolation fits.
double window_response(SpectrumWindow window, double lines);

// One channel's averaged spectrum. power[k] is the squared peak amplitude
// (in the unit, squared) of a sine on line k; for line 0 the squared mean.
struct Spectrum {
  double samplingFrequency = 0;
  SpectrumSettings settings;
  uint64_t records = 0;   // taken into the average shown
  uint64_t sequence = 0;  // counts the averages shown, from 1
  std::vector<float> power;

  size_t lines() const { return power.size(); }
  // Between lines, in Hz.
  double resolution() const {
    return power.empty() ? 0 : samplingFrequency / (2.0 * static_cast<double>(power.size()));
  }
};

// A sine found in a spectrum: between lines, its frequency and amplitude as
// the window's shape says they are.
struct SpectralPeak {
  double frequency = 0;  // Hz
  double amplitude = 0;  // peak, in the unit
};
// The count highest peaks, highest first: lines above both neighbours, each
// at least a main lobe away from a higher one, line 0 left out.
std::vector<SpectralPeak> find_peaks(const Spectrum& s, size_t count = 5);
// The RMS of what lies in [low, high] Hz: the lines' power over the window's
// noise bandwidth (line 0 left out).
double band_rms(const Spectrum& s, double low, double high);

// Computes the spectrum of a stream as its values come. Not thread-safe: one
// thread pushes and reads. Every record of 2 lines values, each starting
// lines values after the one before, is windowed, transformed and averaged.
class SpectrumAnalyzer {
 public:
  SpectrumAnalyzer(const SpectrumSettings& settings, double samplingFrequency);
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
  SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

  const SpectrumSettings& settings() const { return shown_.settings; }
  void push(std::span<const float> values);
  // Values did not come: the record being filled starts anew after them.
  void gap();
  // The average shown; its sequence moves on when it changes. Empty power
  // until the first record is complete.
  const Spectrum& spectrum() const { return shown_; }

 private:
  void record();

  struct Transform;
  std::unique_ptr<Transform> fft_;
  std::vector<float> window_;
  std::vector<float> input_;  // the record being filled
  size_t filled_ = 0;
  std::vector<double> sum_;  // linear: of the run's records
  uint64_t inRun_ = 0;
  uint64_t taken_ = 0;  // records in the exponential average
  double scale_ = 1;    // |X|^2 to squared peak amplitude
  Spectrum shown_;
};

// How the spectrum's levels are shown.
enum class AmplitudeScale { Rms, Peak, Decibel };
struct SpectrumDisplay {
  AmplitudeScale scale = AmplitudeScale::Rms;
  double reference = 1;  // of the dB scale: dB of the RMS re this, in the unit
  bool logFrequency = false;
};
// A line's power (as Spectrum holds it) as the display shows it; for dB of
// nothing the lowest that a float holds.
double shown_level(double power, const SpectrumDisplay& display);
// A level in the display's scale: "12.3 mV", "-3.01 dB"; with prefix
// false the number stands in the unit as given ("0.012 g").
std::string level_text(double shown, const std::string& unit, const SpectrumDisplay& display,
                       bool prefix = true);
// The scale's name in a header: "mV RMS", "mV peak", "dB re 1 mV"; with
// prefix false the reference stands in the unit as given ("dB re 0.001 g").
std::string scale_name(const std::string& unit, const SpectrumDisplay& display, bool prefix = true);

// The frequency at share x (0..1) of an axis from low to high Hz, and back;
// a log axis starts at low > 0.
double axis_frequency(double x, double low, double high, bool log);
double axis_share(double frequency, double low, double high, bool log);
// The spectrum over columns pixel columns of an axis from low to high Hz:
// per column the highest shown level of the lines in it, or of the nearest
// line where none falls in (few lines, or the low end of a log axis).
std::vector<double> spectrum_columns(const Spectrum& s, const SpectrumDisplay& display, double low,
                                     double high, size_t columns);

// A spectrum to export, with the channel's name and unit.
struct NamedSpectrum {
  std::string name;
  std::string unit;
  Spectrum spectrum;
  bool prefixed = true;  // false for a sensor's unit, which takes no SI prefix
};
// CSV of the spectra's lines, one row a line: "frequency (Hz)" and a level
// column per channel when all share their lines; else a frequency and a
// level column per channel, shorter ones left blank at the end.
std::string spectrum_csv(const std::vector<NamedSpectrum>& spectra, const SpectrumDisplay& display);

}  // namespace tarvo::monitor
