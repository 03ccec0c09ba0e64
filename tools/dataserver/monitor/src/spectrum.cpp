// Window functions, the analyzer over FFTW's real transform, peak
// interpolation by the window's own response, band RMS, and the spectrum's
// display and export texts.
#include "monitor/spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "monitor/display.h"

namespace tarvo::monitor {

namespace {

// Each window is a sum of cosines, w[n] = sum_m (-1)^m a_m cos(2 pi m n / N):
// its transform is a sum of shifted sincs, which gives its response between
// lines exactly.
struct Cosines {
  // Magnitudes only: the alternating sign of the sum is applied by whoever evaluates it, so Hann's
  // 0.5, 0.5 means 0.5 - 0.5 cos.
  const double* a;
  size_t count;
  // Distance from the centre of the main lobe to its edge; find_peaks uses it as the radius in
  // which a weaker maximum is dropped.
  double halfLobe;  // lines
};
constexpr double kRectangular[] = {1.0};
constexpr double kHann[] = {0.5, 0.5};
// The flat top of 0.01 dB scalloping and a main lobe 5 lines either side.
constexpr double kFlatTop[] = {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368};

// The returned pointer refers to the constant tables above, so it stays valid. A value outside the
// enum falls through to the rectangular window.
Cosines cosines(SpectrumWindow window) {
  switch (window) {
    case SpectrumWindow::Hann:
      return {kHann, std::size(kHann), 2};
    case SpectrumWindow::FlatTop:
      return {kFlatTop, std::size(kFlatTop), 5};
    case SpectrumWindow::Rectangular:
      break;
  }
  return {kRectangular, std::size(kRectangular), 1};
}

// Zero at whole numbers other than 0, up to rounding; the guard avoids 0/0 at the centre.
double sinc(double x) {
  if (std::fabs(x) < 1e-12) return 1;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// FFTW's planner is not reentrant: plans are made and freed under one lock
// (every hub's thread may make them).
std::mutex plannerLock;

// The squared magnitude of a line is shown as the squared amplitude of a
// sine (or, for line 0, of the mean); this is the line's own value.
double line_value(const Spectrum& s, size_t k, const SpectrumDisplay& display) {
  const double p = s.power[k];
  if (k == 0) {
    // The mean: its RMS and its peak are its magnitude.
    SpectrumDisplay peak = display;
    if (peak.scale == AmplitudeScale::Rms) peak.scale = AmplitudeScale::Peak;
    // shown_level halves the power to get an RMS, so doubling it first cancels that: a mean of 3
    // has p = 9, and sqrt(18 / 2) gives 3 back before the logarithm.
    return peak.scale == AmplitudeScale::Decibel ? shown_level(2 * p, display)
                                                 : shown_level(p, peak);
  }
  return shown_level(p, display);
}

// Offset of a peak from line k in lines, and its amplitude, from the ratio
// of its higher neighbour to it as the window's response gives it.
SpectralPeak interpolate(const Spectrum& s, size_t k) {
  const SpectrumWindow window = s.settings.window;
  const std::vector<float>& p = s.power;
  const double resolution = s.resolution();
  double offset = 0;
  // Both neighbours must exist; at either end of the spectrum the offset stays 0.
  if (k + 1 < p.size() && k > 0) {
    const int side = p[k + 1] > p[k - 1] ? 1 : -1;
    // The square root turns a ratio of powers into one of amplitudes. The floor keeps a zero line
    // from dividing by zero.
    const double ratio = std::sqrt(p[k + side] / std::max(p[k], std::numeric_limits<float>::min()));
    // r(d) = R(1 - d) / R(d) grows from R(1) to 1 over d in [0, 0.5].
    auto r = [&](double d) { return window_response(window, 1 - d) / window_response(window, d); };
    double lo = 0, hi = 0.5;
    // The ratio has no closed form shared by the windows, so it is inverted by bisection. With
    // Hann, a neighbour at 0.64 of the power gives a ratio of 0.8 and d = 1/3. Ratios outside
    // [r(0), 1] have no solution and are pinned to the nearer end, 0.5 or 0.
    if (ratio >= 1) {
      lo = hi;
    } else if (ratio > r(0)) {
      for (int i = 0; i < 50; ++i) {
        const double mid = (lo + hi) / 2;
        (r(mid) < ratio ? lo : hi) = mid;
      }
    } else {
      hi = lo;
    }
    offset = side * (lo + hi) / 2;
  }
  SpectralPeak peak;
  peak.frequency = (static_cast<double>(k) + offset) * resolution;
  // Off its line a sine reads low by the window's response, which is divided out here: Hann at
  // half a line gives 0.849 of the amplitude. The result is a peak amplitude, not an RMS.
  peak.amplitude = std::sqrt(p[k]) / window_response(window, offset);
  return peak;
}

// Quotes a field only where a separator, quote or line break would split it, and doubles the
// quotes inside.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csv_number(double v) {
  // NaN and infinities become an empty cell, not text that a numeric column could not hold.
  if (!std::isfinite(v)) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

}  // namespace

// Smallest power of two of lines that is at least as fine as the resolution asked for, within the
// limits. At 48000 Hz and 10 Hz, 2400 lines are wanted and rounded up to 4096, before clamping.
size_t lines_for(double fs, double resolution) {
  // The negated comparisons also catch NaN, which fails every ordering test.
  if (!(fs > 0) || !std::isfinite(fs) || !(resolution > 0)) return kMaxLines;
  const double want = std::ceil(fs / (2 * resolution));
  // Must come before the cast: converting a huge or infinite double to size_t is undefined.
  if (!(want < static_cast<double>(kMaxLines))) return kMaxLines;
  return std::clamp(std::bit_ceil(static_cast<size_t>(std::max(1.0, want))), kMinLines, kMaxLines);
}

WindowShape window_shape(SpectrumWindow window) {
  const Cosines c = cosines(window);
  // Mean square of the window: the constant term counts in full, each cosine by half its square.
  // Hann gives 0.25 + 0.125 = 0.375, and divided by 0.25 a noise bandwidth of 1.5 lines.
  double squares = c.a[0] * c.a[0];
  for (size_t m = 1; m < c.count; ++m) squares += c.a[m] * c.a[m] / 2;
  return {c.a[0], squares / (c.a[0] * c.a[0]), c.halfLobe};
}

// Periodic form, dividing by n and not n - 1, which is what window_response assumes.
std::vector<float> window_values(SpectrumWindow window, size_t n) {
  const Cosines c = cosines(window);
  std::vector<float> w(n);
  for (size_t i = 0; i < n; ++i) {
    double v = 0;
    for (size_t m = 0; m < c.count; ++m)
      v += (m % 2 ? -1 : 1) * c.a[m] *
           std::cos(2 * std::numbers::pi * static_cast<double>(m * i) / static_cast<double>(n));
    w[i] = static_cast<float>(v);
  }
  return w;
}

// Relative amplitude seen this many lines away from a sine, 1 at the centre and even in its
// argument. Each cosine adds two sincs shifted by m lines either way; for Hann the response one
// line off is 0.5.
double window_response(SpectrumWindow window, double lines) {
  const Cosines c = cosines(window);
  double r = c.a[0] * sinc(lines);
  for (size_t m = 1; m < c.count; ++m) {
    const double shift = static_cast<double>(m);
    r += c.a[m] / 2 * (sinc(lines - shift) + sinc(lines + shift));
  }
  return std::fabs(r) / c.a[0];
}

std::vector<SpectralPeak> find_peaks(const Spectrum& s, size_t count) {
  const std::vector<float>& p = s.power;
  std::vector<size_t> maxima;
  // Strict on the left and not on the right, so a flat top such as 1, 4, 4, 1 counts once, at its
  // first line. The first and last lines are never candidates, as they lack a neighbour.
  for (size_t k = 1; k + 1 < p.size(); ++k)
    if (p[k] > p[k - 1] && p[k] >= p[k + 1]) maxima.push_back(k);
  // Strongest first, so a window's lobe around a strong peak is claimed before weaker maxima in it
  // are looked at. The output keeps this order, which is by line power and not by interpolated
  // amplitude.
  std::sort(maxima.begin(), maxima.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
  const double lobe = window_shape(s.settings.window).halfLobe;
  std::vector<size_t> taken;
  std::vector<SpectralPeak> out;
  for (size_t k : maxima) {
    if (out.size() >= count) break;
    // Only accepted peaks suppress others; a rejected maximum does not widen the excluded range.
    bool near = false;
    for (size_t t : taken)
      near |= std::fabs(static_cast<double>(k) - static_cast<double>(t)) <= lobe;
    if (near) continue;
    taken.push_back(k);
    out.push_back(interpolate(s, k));
  }
  return out;
}

double band_rms(const Spectrum& s, double low, double high) {
  const double resolution = s.resolution();
  if (!(resolution > 0) || !(high >= low)) return 0;
  double squares = 0;
  for (size_t k = 1; k < s.power.size(); ++k) {
    const double f = static_cast<double>(k) * resolution;
    if (f >= low && f <= high) squares += s.power[k] / 2.0;
  }
  // The window spreads one sine over several lines, and the noise bandwidth takes out the excess.
  // With Hann, a sine of amplitude 2 on a line gives powers 1, 4, 1: the halves sum to 3, divided
  // by 1.5 gives 2, and the root is 1.414, its RMS.
  return std::sqrt(squares / window_shape(s.settings.window).noiseBandwidth);
}

// Owns the buffers and the plan made for them; the plan is bound to these two addresses, so they
// must live as long as it does.
struct SpectrumAnalyzer::Transform {
  size_t n = 0;
  float* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;

  explicit Transform(size_t size) : n(size) {
    std::lock_guard<std::mutex> hold(plannerLock);
    in = fftwf_alloc_real(n);
    out = fftwf_alloc_complex(n / 2 + 1);
    // FFTW_ESTIMATE plans without trial runs. FFTW_DESTROY_INPUT lets a run overwrite the input
    // buffer, so it must be refilled before each execution.
    if (in && out)
      plan =
          fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    // The destructor does not run when a constructor throws, so the buffers are freed here. A
    // failed allocation ends here too, as the plan is then still null.
    if (!plan) {
      fftwf_free(in);
      fftwf_free(out);
      throw std::runtime_error("no FFT plan for the spectrum");
    }
  }
  ~Transform() {
    std::lock_guard<std::mutex> hold(plannerLock);
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
};

SpectrumAnalyzer::SpectrumAnalyzer(const SpectrumSettings& settings, double samplingFrequency) {
  shown_.settings = settings;
  // The line count is rounded up to a power of two, so 1000 becomes 1024 if the limits allow, and
  // a record holds twice as many samples.
  shown_.settings.lines =
      std::clamp(std::bit_ceil(std::max<size_t>(1, settings.lines)), kMinLines, kMaxLines);
  // At least 1, since record() divides by it and waits for a run to reach it.
  shown_.settings.averages = std::max(1u, settings.averages);
  shown_.samplingFrequency = samplingFrequency;
  const size_t lines = shown_.settings.lines;
  const size_t n = 2 * lines;
  fft_ = std::make_unique<Transform>(n);
  window_ = window_values(shown_.settings.window, n);
  input_.assign(n, 0.0f);
  sum_.assign(lines, 0.0);
  // A sine of amplitude A on a line transforms to A * gain / 2, so 4 / gain² turns the squared
  // magnitude into A². Hann with n = 2048 has gain 1024: amplitude 3 gives 1536, and 1536² * 4 /
  // 1024² = 9.
  const double gain = window_shape(shown_.settings.window).coherentGain * static_cast<double>(n);
  scale_ = 4.0 / (gain * gain);
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

// Drops the partial record, overlap included, so that no record spans a break in the samples. The
// averages gathered so far are kept.
void SpectrumAnalyzer::gap() { filled_ = 0; }

// Accepts blocks of any length. filled_ is below n on entry to each pass, so every pass takes at
// least one value. With n = 2048 the first record needs 2048 values and each later one 1024 more.
void SpectrumAnalyzer::push(std::span<const float> values) {
  const size_t n = input_.size(), hop = n / 2;
  while (!values.empty()) {
    const size_t take = std::min(values.size(), n - filled_);
    std::copy_n(values.begin(), take, input_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += take;
    values = values.subspan(take);
    if (filled_ == n) {
      record();
      // 50 % overlap: the record's second half begins the next one.
      std::copy(input_.begin() + static_cast<std::ptrdiff_t>(hop), input_.end(), input_.begin());
      filled_ = hop;
    }
  }
}

void SpectrumAnalyzer::record() {
  const size_t n = input_.size(), lines = n / 2;
  // The windowed copy goes to the transform's own buffer; input_ stays unwindowed because its
  // second half is used again.
  for (size_t i = 0; i < n; ++i) fft_->in[i] = input_[i] * window_[i];
  fftwf_execute(fft_->plan);
  const SpectrumSettings& set = shown_.settings;
  auto power = [&](size_t k) {
    const double re = fft_->out[k][0], im = fft_->out[k][1];
    return (re * re + im * im) * (k == 0 ? scale_ / 4 : scale_);
  };
  if (set.averaging == Averaging::Linear) {
    for (size_t k = 0; k < lines; ++k) sum_[k] += power(k);
    ++inRun_;
    // The first run shows as it fills; later ones once complete.
    const bool runDone = inRun_ == set.averages;
    // Leaves the shown spectrum and its sequence untouched during later runs. With 4 averages,
    // records 1, 2, 3 and 4 are shown, then 8, then 12.
    if (!runDone && shown_.records == set.averages) return;
    shown_.power.resize(lines);
    const double share = 1.0 / static_cast<double>(inRun_);
    for (size_t k = 0; k < lines; ++k) shown_.power[k] = static_cast<float>(sum_[k] * share);
    shown_.records = inRun_;
    if (runDone) {
      std::fill(sum_.begin(), sum_.end(), 0.0);
      inRun_ = 0;
    }
  } else {
    // Here sum_ holds the running average itself. The weight is 1/taken_ until the average count
    // is reached, then stays fixed: with 4 averages 1, 1/2, 1/3, 1/4, 1/4. The first weight of 1
    // replaces the initial zeros.
    ++taken_;
    const double weight = 1.0 / static_cast<double>(std::min<uint64_t>(taken_, set.averages));
    shown_.power.resize(lines);
    for (size_t k = 0; k < lines; ++k) {
      sum_[k] += (power(k) - sum_[k]) * weight;
      shown_.power[k] = static_cast<float>(sum_[k]);
    }
    shown_.records = std::min<uint64_t>(taken_, set.averages);
  }
  // Advances only when shown_.power has been rewritten, because the early return above skips it.
  ++shown_.sequence;
}

// Takes a squared amplitude. Decibels compare the RMS with the reference, so a power of 2 against
// a reference of 1 is 0 dB.
double shown_level(double power, const SpectrumDisplay& display) {
  // The order of arguments matters: a NaN power compares false and yields 0.
  const double p = std::max(0.0, power);
  switch (display.scale) {
    case AmplitudeScale::Peak:
      return std::sqrt(p);
    case AmplitudeScale::Decibel: {
      const double ref = display.reference > 0 ? display.reference : 1;
      const double rms = std::sqrt(p / 2);
      // Zero has no logarithm; the lowest float stands for it, and level_text shows that value as
      // a dash.
      return rms > 0 ? 20 * std::log10(rms / ref) : std::numeric_limits<float>::lowest();
    }
    case AmplitudeScale::Rms:
      break;
  }
  return std::sqrt(p / 2);
}

std::string level_text(double shown, const std::string& unit, const SpectrumDisplay& display,
                       bool prefix) {
  if (display.scale != AmplitudeScale::Decibel)
    return prefix ? si_text(shown, unit) : scaled_text(shown, SiScale{1, unit});
  if (!std::isfinite(shown) || shown <= std::numeric_limits<float>::lowest()) return "-";
  char text[40];
  std::snprintf(text, sizeof text, "%.2f dB", shown);
  return text;
}

std::string scale_name(const std::string& unit, const SpectrumDisplay& display, bool prefix) {
  switch (display.scale) {
    case AmplitudeScale::Peak:
      return unit.empty() ? std::string("peak") : unit + " peak";
    case AmplitudeScale::Decibel: {
      const double reference = display.reference > 0 ? display.reference : 1;
      return std::string("dB re ").append(prefix ? si_text(reference, unit)
                                                 : scaled_text(reference, SiScale{1, unit}));
    }
    case AmplitudeScale::Rms:
      break;
  }
  return unit.empty() ? std::string("RMS") : unit + " RMS";
}

// Maps a share x of the axis to a frequency. From 10 to 1000 Hz, x = 0.5 is 100 Hz on a log axis
// and 505 Hz on a linear one. A log axis that starts at or below 0 falls back to linear.
double axis_frequency(double x, double low, double high, bool log) {
  if (log && low > 0 && high > low) return low * std::pow(high / low, x);
  return low + (high - low) * x;
}

double axis_share(double frequency, double low, double high, bool log) {
  // The condition must match the one in axis_frequency, since each function inverts the other.
  // Frequencies at or below 0 lie infinitely far left on a log axis.
  if (log && low > 0 && high > low)
    return frequency > 0 ? std::log(frequency / low) / std::log(high / low)
                         : -std::numeric_limits<double>::infinity();
  return high > low ? (frequency - low) / (high - low) : 0;
}

std::vector<double> spectrum_columns(const Spectrum& s, const SpectrumDisplay& display, double low,
                                     double high, size_t columns) {
  // Columns past the last line keep NaN, meaning no data there.
  std::vector<double> out(columns, std::numeric_limits<double>::quiet_NaN());
  const double resolution = s.resolution();
  if (s.power.empty() || !(resolution > 0) || columns == 0) return out;
  const double last = static_cast<double>(s.lines() - 1);
  for (size_t c = 0; c < columns; ++c) {
    const double f0 =
        axis_frequency(static_cast<double>(c) / columns, low, high, display.logFrequency);
    const double f1 =
        axis_frequency(static_cast<double>(c + 1) / columns, low, high, display.logFrequency);
    if (f0 > last * resolution + resolution / 2) break;
    // The lines in [f0, f1).
    const double k0 = std::clamp(std::ceil(f0 / resolution), 0.0, last + 1);
    const double k1 = std::clamp(std::ceil(f1 / resolution), 0.0, last + 1);
    if (k1 > k0) {
      // The highest line wins, so a narrow peak survives when many lines share a column.
      double best = -std::numeric_limits<double>::infinity();
      for (auto k = static_cast<size_t>(k0); k < static_cast<size_t>(k1); ++k)
        best = std::max(best, line_value(s, k, display));
      out[c] = best;
    } else {
      const double k = std::clamp(std::round((f0 + f1) / 2 / resolution), 0.0, last);
      out[c] = line_value(s, static_cast<size_t>(k), display);
    }
  }
  return out;
}

std::string spectrum_csv(const std::vector<NamedSpectrum>& spectra,
                         const SpectrumDisplay& display) {
  // One frequency column serves all spectra only if line count and sampling frequency agree
  // throughout; otherwise each spectrum brings its own.
  bool shared = !spectra.empty();
  size_t rows = 0;
  for (const NamedSpectrum& n : spectra) {
    shared &= n.spectrum.lines() == spectra.front().spectrum.lines() &&
              n.spectrum.samplingFrequency == spectra.front().spectrum.samplingFrequency;
    rows = std::max(rows, n.spectrum.lines());
  }
  std::string text;
  if (shared) text += "frequency (Hz)";
  for (size_t i = 0; i < spectra.size(); ++i) {
    const NamedSpectrum& n = spectra[i];
    if (!shared) {
      if (i) text += ',';
      text += csv_field(n.name + " frequency (Hz)");
    }
    text += ',';
    text += csv_field(n.name + " (" + scale_name(n.unit, display, n.prefixed) + ")");
  }
  text += "\n";
  for (size_t k = 0; k < rows; ++k) {
    if (shared) text += csv_number(static_cast<double>(k) * spectra.front().spectrum.resolution());
    for (size_t i = 0; i < spectra.size(); ++i) {
      const Spectrum& s = spectra[i].spectrum;
      // A shorter spectrum leaves its cells empty, but the commas are still written so that later
      // columns stay aligned.
      const bool has = k < s.lines();
      if (!shared) {
        if (i) text += ",";
        if (has) text += csv_number(static_cast<double>(k) * s.resolution());
      }
      text += ",";
      if (has) text += csv_number(line_value(s, k, display));
    }
    text += "\n";
  }
  return text;
}

}  // namespace tarvo::monitor
