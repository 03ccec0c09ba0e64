// The spectrum's model: amplitude and frequency of the simulator's 1 kHz,
// 1 V sine per window function and averaging, peaks between lines, the
// averages themselves over 50 % overlapping records, the band RMS, the
// lines chosen for a resolution, the levels of a second, and what the
// window draws and exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "monitor/levels.h"
#include "monitor/monitor.h"
#include "monitor/spectrum.h"
#include "sim/signal.h"

namespace spectrum_test {

using tarvo::monitor::Averaging;
using tarvo::monitor::SpectralPeak;
using tarvo::monitor::Spectrum;
using tarvo::monitor::SpectrumAnalyzer;
using tarvo::monitor::SpectrumSettings;
using tarvo::monitor::SpectrumWindow;

constexpr float kResolution = 0.305f;  // mV per count of the simulator's conf.xml
// The simulator's sine: 3279 counts, 1000.1 mV.
constexpr double kSineMv = tarvo::sim::kSineAmplitude * double{kResolution};

double db(double ratio) { return 20 * std::log10(ratio); }

void feed(SpectrumAnalyzer& a, std::span<const float> values) {
  const size_t sizes[] = {4000, 1, 333, 8192, 17};
  for (size_t at = 0, i = 0; at < values.size(); ++i) {
    const size_t n = std::min(sizes[i % std::size(sizes)], values.size() - at);
    a.push(values.subspan(at, n));
    at += n;
  }
}

const char* window_name(SpectrumWindow w) {
  return w == SpectrumWindow::Hann ? "Hann" : w == SpectrumWindow::FlatTop ? "flat-top" : "rect";
}

TEST(SpectrumAnalyzer, TheSimulatorsSineReadsItsAmplitudeAndFrequency) {
  struct Row {
    SpectrumWindow window;
    uint32_t rate;
    size_t lines;
    Averaging averaging;
    unsigned averages;
  } rows[] = {
      {SpectrumWindow::FlatTop, 400000, 8192, Averaging::Linear, 4},
      {SpectrumWindow::FlatTop, 25000, 1024, Averaging::Exponential, 8},
      {SpectrumWindow::FlatTop, 100000, 65536, Averaging::Linear, 1},
      {SpectrumWindow::Hann, 400000, 65536, Averaging::Linear, 1},
      {SpectrumWindow::Hann, 50000, 4096, Averaging::Exponential, 4},
      {SpectrumWindow::Rectangular, 100000, 2048, Averaging::Linear, 2},
      {SpectrumWindow::Rectangular, 200000, 16384, Averaging::Exponential, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(window_name(r.window)) + " at " + std::to_string(r.rate) + " Hz, " +
                 std::to_string(r.lines) + " lines, " +
                 (r.averaging == Averaging::Linear ? "linear " : "exponential ") +
                 std::to_string(r.averages));
    SpectrumSettings s{r.window, r.lines, r.averaging, r.averages};
    SpectrumAnalyzer a(s, r.rate);
    // As many records as the average takes, and one more.
    const size_t values = 2 * r.lines + r.lines * r.averages;
    std::vector<float> v(values);
    for (size_t f = 0; f < values; ++f)
      v[f] = static_cast<float>(tarvo::sim::expected_value(0, f, r.rate, tarvo::sim::TestMode::Off,
                                                           tarvo::sim::SampleFormat::I4)) *
             kResolution;
    feed(a, v);
    const Spectrum& sp = a.spectrum();
    ASSERT_EQ(sp.lines(), r.lines);
    EXPECT_EQ(sp.records, r.averages);
    const double line = static_cast<double>(r.rate) / (2.0 * r.lines);
    EXPECT_DOUBLE_EQ(sp.resolution(), line);
    const std::vector<SpectralPeak> peaks = find_peaks(sp);
    ASSERT_FALSE(peaks.empty());
    EXPECT_NEAR(peaks[0].frequency, 1000.0, 0.1 * line);
    EXPECT_NEAR(db(peaks[0].amplitude / kSineMv), 0.0, 0.1);
    if (r.window == SpectrumWindow::FlatTop) {
      // The flat top reads the amplitude from its highest line alone.
      float highest = 0;
      for (float p : sp.power) highest = std::max(highest, p);
      EXPECT_NEAR(db(std::sqrt(highest) / kSineMv), 0.0, 0.1);
    }
    // Shown as RMS, 1 V is 707 mV.
    EXPECT_NEAR(tarvo::monitor::shown_level(peaks[0].amplitude * peaks[0].amplitude, {}),
                kSineMv / std::sqrt(2.0), kSineMv * 0.012);
  }
}

std::vector<float> sines(uint32_t rate, size_t n,
                         const std::vector<std::pair<double, double>>& fa) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    double x = 0;
    for (size_t k = 0; k < fa.size(); ++k)
      x += fa[k].second * std::sin(2 * std::numbers::pi * fa[k].first * i / rate + 0.3 * k);
    v[i] = static_cast<float>(x);
  }
  return v;
}

TEST(FindPeaks, TheFiveHighestBetweenLinesHighestFirst) {
  // Seven sines between lines of 100 kHz / 8192 lines (6.1 Hz): the five
  // highest come, in order of level, each within a tenth of a line and
  // 0.1 dB, whatever the window.
  const uint32_t rate = 100000;
  const std::vector<std::pair<double, double>> tones = {
      {1000.0, 1.0}, {3333.3, 0.5},  {7770.7, 0.8},  {12345.6, 0.3},
      {250.4, 0.6},  {20001.9, 0.1}, {31000.0, 0.05}};
  const std::vector<size_t> order = {0, 2, 4, 1, 3};
  for (SpectrumWindow w : {SpectrumWindow::Hann, SpectrumWindow::FlatTop}) {
    SCOPED_TRACE(window_name(w));
    SpectrumAnalyzer a({w, 8192, Averaging::Linear, 1}, rate);
    feed(a, sines(rate, 16384, tones));
    const auto peaks = find_peaks(a.spectrum(), 5);
    ASSERT_EQ(peaks.size(), 5u);
    const double line = a.spectrum().resolution();
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(peaks[i].frequency, tones[order[i]].first, 0.1 * line);
      EXPECT_NEAR(db(peaks[i].amplitude / tones[order[i]].second), 0.0, 0.1);
    }
  }
}

TEST(FindPeaks, BetweenLinesEveryWindowFindsTheSine) {
  // A sine at a line plus an offset: the interpolation by the window's own
  // response puts it back within a tenth of a line and 0.1 dB.
  const uint32_t rate = 51200;
  const size_t lines = 4096;  // 6.25 Hz
  for (SpectrumWindow w :
       {SpectrumWindow::Hann, SpectrumWindow::FlatTop, SpectrumWindow::Rectangular}) {
    for (double offset : {0.0, 0.12, 0.25, 0.5, -0.37, 0.81}) {
      SCOPED_TRACE(std::string(window_name(w)) + " offset " + std::to_string(offset));
      const double f = (160 + offset) * 6.25;
      SpectrumAnalyzer a({w, lines, Averaging::Linear, 1}, rate);
      feed(a, sines(rate, 2 * lines, {{f, 2.0}}));
      const auto peaks = find_peaks(a.spectrum(), 1);
      ASSERT_EQ(peaks.size(), 1u);
      EXPECT_NEAR(peaks[0].frequency, f, 0.1 * 6.25);
      EXPECT_NEAR(db(peaks[0].amplitude / 2.0), 0.0, 0.1);
    }
  }
}

TEST(SpectrumAnalyzer, AveragesOverHalfOverlappingRecords) {
  // A level that steps every half record: hops of 0, 2, 4, 6, ... With the
  // rectangular window record r (hops r and r + 1) has the mean 2r + 1, so
  // line 0 holds (2r + 1)^2: 1, 9, 25, 49, 81, 121.
  const size_t lines = 1024, hop = lines;
  struct Row {
    const char* name;
    Averaging averaging;
    unsigned averages;
    std::vector<double> shown;  // line 0 after each record
    std::vector<uint64_t> records;
  } rows[] = {
      {"linear over 1", Averaging::Linear, 1, {1, 9, 25, 49, 81, 121}, {1, 1, 1, 1, 1, 1}},
      {"linear over 2: each run once complete",
       Averaging::Linear,
       2,
       {1, 5, 5, 37, 37, 101},
       {1, 2, 2, 2, 2, 2}},
      {"linear over 3: the first run as it fills",
       Averaging::Linear,
       3,
       {1, 5, 35.0 / 3, 35.0 / 3, 35.0 / 3, 251.0 / 3},
       {1, 2, 3, 3, 3, 3}},
      {"exponential over 2",
       Averaging::Exponential,
       2,
       {1, 5, 15, 32, 56.5, 88.75},
       {1, 2, 2, 2, 2, 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SpectrumAnalyzer a({SpectrumWindow::Rectangular, lines, r.averaging, r.averages}, 10000);
    std::vector<float> step(hop);
    uint64_t sequence = 0;
    for (size_t j = 0; j < r.shown.size() + 1; ++j) {
      std::fill(step.begin(), step.end(), static_cast<float>(2 * j));
      a.push(step);
      if (j == 0) {
        EXPECT_TRUE(a.spectrum().power.empty()) << "half a record";
        continue;
      }
      SCOPED_TRACE(j);
      const Spectrum& s = a.spectrum();
      ASSERT_EQ(s.lines(), lines);
      EXPECT_NEAR(s.power[0], r.shown[j - 1], 1e-4 * r.shown[j - 1]);
      EXPECT_EQ(s.records, r.records[j - 1]);
      if (j == 1 || r.shown[j - 1] != r.shown[j - 2]) {
        EXPECT_GT(s.sequence, sequence);
      }
      sequence = s.sequence;
    }
  }
}

TEST(SpectrumAnalyzer, AGapStartsTheRecordAnew) {
  SpectrumAnalyzer a({SpectrumWindow::Rectangular, 1024, Averaging::Linear, 1}, 10000);
  std::vector<float> ones(2048, 1.0f);
  a.push(std::span<const float>(ones).first(1500));
  a.gap();
  a.push(std::span<const float>(ones).first(2047));
  EXPECT_TRUE(a.spectrum().power.empty());
  a.push(std::span<const float>(ones).first(1));
  EXPECT_FALSE(a.spectrum().power.empty());
}

TEST(BandRms, OfASineAndOfNoisePerWindow) {
  const uint32_t rate = 100000;
  // The simulator's noise: uniform over -10..10 counts, RMS sqrt(440 / 12).
  std::vector<float> noise(2048 * 40);
  for (size_t f = 0; f < noise.size(); ++f) noise[f] = static_cast<float>(tarvo::sim::noise(5, f));
  const double noiseRms = std::sqrt(440.0 / 12);
  for (SpectrumWindow w :
       {SpectrumWindow::Hann, SpectrumWindow::FlatTop, SpectrumWindow::Rectangular}) {
    SCOPED_TRACE(window_name(w));
    SpectrumAnalyzer n({w, 1024, Averaging::Linear, 64}, rate);
    feed(n, noise);
    EXPECT_NEAR(band_rms(n.spectrum(), 0, rate / 2.0), noiseRms, 0.04 * noiseRms);
    // Half the band holds half the power.
    EXPECT_NEAR(band_rms(n.spectrum(), 0, rate / 4.0), noiseRms / std::sqrt(2.0), 0.05 * noiseRms);

    SpectrumAnalyzer s({w, 4096, Averaging::Linear, 1}, rate);
    feed(s, sines(rate, 8192, {{1000.0, 1.0}, {8000.0, 0.5}}));
    EXPECT_NEAR(band_rms(s.spectrum(), 10, 2000), 1 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(band_rms(s.spectrum(), 5000, 10000), 0.5 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(band_rms(s.spectrum(), 0, rate / 2.0), std::sqrt(0.5 + 0.125), 0.01);
    // What leaks out of the sines' lobes: most through the rectangle's.
    EXPECT_LT(band_rms(s.spectrum(), 2000, 5000), 0.02);
  }
}

TEST(LinesFor, TheFewestThatGiveTheResolution) {
  struct Row {
    double fs, resolution;
    size_t lines;
  } rows[] = {
      {400000, 25, 8192},          {400000, 24.4140625, 8192},
      {400000, 24.4, 16384},       {25000, 1, 16384},
      {400000, 0.5, 65536},        {25000, 200, 1024},
      {100000, 6.103515625, 8192}, {0, 10, 65536},
      {400000, 0, 65536},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.fs) + " Hz at " + std::to_string(r.resolution));
    EXPECT_EQ(tarvo::monitor::lines_for(r.fs, r.resolution), r.lines);
  }
}

TEST(Levels, OfAWholeSecond) {
  struct Row {
    const char* name;
    tarvo::monitor::SecondStats second;
    bool known;
    double peak, peakToPeak, crest;
  } rows[] = {
      {"none yet", {0, 0, 0, 0}, false, 0, 0, 0},
      {"a sine of 1 V",
       {1000, -1000, 1000, 1000 / std::sqrt(2.0)},
       true,
       1000,
       2000,
       std::sqrt(2.0)},
      {"a square of 2.5 V", {25000, -2500, 2500, 2500}, true, 2500, 5000, 1},
      {"lopsided: the larger magnitude", {10, -30, 5, 10}, true, 30, 35, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto l = tarvo::monitor::levels_of(r.second);
    EXPECT_EQ(l.known, r.known);
    if (!r.known) continue;
    EXPECT_DOUBLE_EQ(l.rms, r.second.rms);
    EXPECT_DOUBLE_EQ(l.peak, r.peak);
    EXPECT_DOUBLE_EQ(l.peakToPeak, r.peakToPeak);
    EXPECT_NEAR(l.crest, r.crest, 1e-12);
  }
  EXPECT_TRUE(std::isnan(tarvo::monitor::levels_of({10, 0, 0, 0}).crest)) << "no RMS, no crest";
}

TEST(SpectrumDisplay, ColumnsAndLevels) {
  Spectrum s;
  s.samplingFrequency = 2048;  // 1024 lines of 1 Hz
  s.power.assign(1024, 0.0f);
  s.power[0] = 4;      // a mean of 2
  s.power[100] = 2;    // a sine of 1.414 peak, 1 RMS
  s.power[101] = 0.5;  // 0.5 RMS
  using tarvo::monitor::AmplitudeScale;
  tarvo::monitor::SpectrumDisplay rms;
  tarvo::monitor::SpectrumDisplay peak{AmplitudeScale::Peak, 1, false};
  tarvo::monitor::SpectrumDisplay decibel{AmplitudeScale::Decibel, 0.1, false};
  // Linear 0..1024 Hz in 512 columns: two lines a column.
  auto c = tarvo::monitor::spectrum_columns(s, rms, 0, 1024, 512);
  ASSERT_EQ(c.size(), 512u);
  EXPECT_DOUBLE_EQ(c[0], 2) << "the mean is its own RMS";
  EXPECT_DOUBLE_EQ(c[50], 1) << "lines 100 and 101: the higher";
  EXPECT_DOUBLE_EQ(c[51], 0);
  c = tarvo::monitor::spectrum_columns(s, peak, 0, 1024, 512);
  EXPECT_DOUBLE_EQ(c[50], std::sqrt(2.0));
  c = tarvo::monitor::spectrum_columns(s, decibel, 0, 1024, 512);
  EXPECT_NEAR(c[50], 20, 1e-9) << "1 re 0.1";
  // More columns than lines: each the line nearest to it.
  c = tarvo::monitor::spectrum_columns(s, rms, 99, 102, 30);
  EXPECT_DOUBLE_EQ(c[14], 1);
  EXPECT_DOUBLE_EQ(c[22], 0.5);
  // A log axis from 10 Hz: 100 Hz is half way to 1000, in the middle of 99
  // columns.
  const tarvo::monitor::SpectrumDisplay logAxis{AmplitudeScale::Rms, 1, true};
  c = tarvo::monitor::spectrum_columns(s, logAxis, 10, 1000, 99);
  EXPECT_DOUBLE_EQ(c[49], 1);
  EXPECT_DOUBLE_EQ(c[48], 0);
  EXPECT_NEAR(tarvo::monitor::axis_share(100, 10, 1000, true), 0.5, 1e-12);
  EXPECT_NEAR(tarvo::monitor::axis_frequency(0.5, 10, 1000, true), 100, 1e-9);
  // Beyond the last line: nothing.
  c = tarvo::monitor::spectrum_columns(s, rms, 0, 4096, 64);
  EXPECT_TRUE(std::isnan(c[63]));

  EXPECT_EQ(tarvo::monitor::scale_name("mV", rms), "mV RMS");
  EXPECT_EQ(tarvo::monitor::scale_name("mV", peak), "mV peak");
  EXPECT_EQ(tarvo::monitor::scale_name("mV", decibel), "dB re 100 \u00b5V");
  // A sensor's unit takes no SI prefix: 0.1 g is not 100 mg.
  EXPECT_EQ(tarvo::monitor::scale_name("g", decibel, false), "dB re 0.1 g");
  EXPECT_EQ(tarvo::monitor::level_text(-3.0103, "mV", decibel), "-3.01 dB");
  EXPECT_EQ(tarvo::monitor::level_text(12.3, "mV", rms), "12.3 mV");
}

TEST(MonitorHub, SpectraOfTheChannelsAskedFor) {
  // The hub's thread does not fold: the test does. Channels 0 and 1 carry
  // module A's sine at 50 kHz; only channel 0 is asked for.
  tarvo::monitor::MonitorHub hub(std::chrono::milliseconds(0));
  auto client = hub.attach(4, 8);
  tarvo::monitor::ChannelDescription d;
  d.device = "Tarvo 1234";
  d.name = "Tarvo 1234 A1";
  d.unit = "mV";
  d.samplingFrequency = 50000;
  d.state = 2;
  client->describe(0, d);
  client->describe(1, d);
  tarvo::monitor::SpectrumRequest request;
  request.window = SpectrumWindow::FlatTop;
  request.resolution = 10;  // 4096 lines of 6.1 Hz at 50 kHz
  request.averages = 2;
  request.bandLow = 500;
  request.bandHigh = 1500;
  hub.set_spectra({{4, 0}}, request);
  tarvo::monitor::SpectrumView view;
  EXPECT_FALSE(hub.spectrum({4, 0}, 0, &view)) << "no record yet";
  double end = 100;
  for (uint64_t at = 0; at < 4 * 8192; at += 1000) {
    std::vector<float> block(1000);
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<float>(tarvo::sim::expected_value(
                     0, at + i, 50000, tarvo::sim::TestMode::Off, tarvo::sim::SampleFormat::I4)) *
                 kResolution;
    end += 0.02;
    client->add(0, end, block);
    client->add(1, end, block);
    hub.fold();
  }
  ASSERT_TRUE(hub.spectrum({4, 0}, 0, &view));
  EXPECT_EQ(view.key.channel, 0);
  EXPECT_EQ(view.name, "Tarvo 1234 A1");
  ASSERT_EQ(view.spectrum.lines(), 4096u);
  EXPECT_EQ(view.spectrum.records, 2u);
  ASSERT_FALSE(view.peaks.empty());
  EXPECT_NEAR(view.peaks[0].frequency, 1000, 0.1 * view.spectrum.resolution());
  EXPECT_NEAR(db(view.peaks[0].amplitude / kSineMv), 0, 0.1);
  EXPECT_NEAR(view.bandRms, kSineMv / std::sqrt(2.0), 0.01 * kSineMv);
  EXPECT_FALSE(hub.spectrum({4, 0}, view.version, &view)) << "nothing newer";
  EXPECT_FALSE(hub.spectrum({4, 1}, 0, &view)) << "not asked for";
  const auto rows = hub.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].bandKnown);
  EXPECT_NEAR(rows[0].bandRms, kSineMv / std::sqrt(2.0), 0.01 * kSineMv);
  EXPECT_FALSE(rows[1].bandKnown);

  // Other settings: what was shown goes, the next spectrum has them.
  const uint64_t before = view.version;
  request.window = SpectrumWindow::Hann;
  hub.set_spectra({{4, 0}, {4, 1}}, request);
  hub.fold();
  ASSERT_TRUE(hub.spectrum({4, 0}, before, &view));
  EXPECT_TRUE(view.spectrum.power.empty());
  hub.set_spectra({}, request);
  EXPECT_FALSE(hub.spectrum({4, 0}, 0, &view)) << "no longer asked for";
}

TEST(SpectrumCsv, OneFrequencyColumnWhenTheLinesAgree) {
  Spectrum a;
  a.samplingFrequency = 6;  // three lines of 1 Hz
  a.power = {1, 8, 0};
  Spectrum b = a;
  b.power = {0, 2, 18};
  tarvo::monitor::SpectrumDisplay rms;
  const std::string shared =
      tarvo::monitor::spectrum_csv({{"A1", "mV", a}, {"A \"2\", left", "mV", b}}, rms);
  EXPECT_EQ(shared,
            "frequency (Hz),A1 (mV RMS),\"A \"\"2\"\", left (mV RMS)\"\n"
            "0,1,0\n"
            "1,2,1\n"
            "2,0,3\n");
  Spectrum c;
  c.samplingFrequency = 2;  // two lines of 0.5 Hz
  c.power = {0, 2};
  const std::string apart = tarvo::monitor::spectrum_csv({{"A1", "mV", a}, {"B1", "g", c}}, rms);
  EXPECT_EQ(apart,
            "A1 frequency (Hz),A1 (mV RMS),B1 frequency (Hz),B1 (g RMS)\n"
            "0,1,0,0\n"
            "1,2,0.5,1\n"
            "2,0,,\n");
}

}  // namespace spectrum_test
