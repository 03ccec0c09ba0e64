// Texts and placements of the data server's window.
#include "monitor/display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace tarvo::monitor {

namespace {

// Turns channel values into the texts and bar shares that a window draws, keeping no state between
// calls. For number texts, si_unit splits a unit into factor and base, si_scale picks divisor and
// prefix for a magnitude, and scaled_text divides and prints. level_scale settles one full level
// per unit through full_bar; its only memory is the previous result that the caller hands back.
// legend_texts marks the duplicates that identical_to finds.
struct Prefix {
  std::string_view text;
  int exponent;
};
// Three spellings of micro are read. The empty entry serves written_prefix for exponent 0; si_unit
// skips it.
constexpr Prefix kPrefixes[] = {{"p", -12},     {"n", -9}, {"u", -6}, {"\u00b5", -6},
                                {"\u03bc", -6}, {"m", -3}, {"", 0},   {"k", 3},
                                {"M", 6},       {"G", 9},  {"T", 12}};
// Units that take a prefix.
constexpr std::string_view kBases[] = {"V",   "A", "W", "Hz", "Pa", "N", "g", "m",   "s", "\u03a9",
                                       "Ohm", "J", "C", "F",  "H",  "T", "K", "bar", "L", "l"};

bool base(std::string_view unit) {
  for (std::string_view b : kBases)
    if (unit == b) return true;
  return false;
}

// The prefix written for an exponent (micro as its sign, not "u").
std::string_view written_prefix(int exponent) {
  if (exponent == -6) return "\u00b5";
  for (const Prefix& p : kPrefixes)
    if (p.exponent == exponent) return p.text;
  return "";
}

// The channel's name within its device.
std::string short_name(const TraceView& t) { return channel_label(t.name, t.device); }

std::string number(double v, int digits) {
  char text[64];
  // digits counts significant digits: 1234 at 3 digits gives "1.23e+03".
  std::snprintf(text, sizeof text, "%.*g", digits, v);
  return text;
}

}  // namespace

SiUnit si_unit(std::string_view unit) {
  SiUnit u;
  u.base = std::string(unit);
  // Bare units must be caught here, as the loop below passes over the empty prefix.
  if (base(unit)) {
    u.si = true;
    return u;
  }
  for (const Prefix& p : kPrefixes) {
    // The rest after the prefix must itself be a known base: "mV" gives 0.001 and "V", while "min"
    // stays whole because "in" is none.
    if (p.text.empty() || !unit.starts_with(p.text) || !base(unit.substr(p.text.size()))) continue;
    u.si = true;
    u.factor = std::pow(10.0, p.exponent);
    u.base = std::string(unit.substr(p.text.size()));
    return u;
  }
  return u;
}

SiScale si_scale(double magnitude, std::string_view unit) {
  const SiUnit u = si_unit(unit);
  // Zero and non-finite magnitudes have no usable logarithm, so the unit stays as given.
  if (!u.si || !std::isfinite(magnitude) || magnitude == 0) return SiScale{1, std::string(unit)};
  const double inBase = std::fabs(magnitude) * u.factor;
  // floor, not the cast's truncation, keeps small values right: 0.0123 V gives -0.64, hence -1 and
  // milli, where truncating would give 0.
  int exponent = static_cast<int>(std::floor(std::log10(inBase) / 3)) * 3;
  // 999.96 reads 1000 at four digits: the next prefix up.
  if (inBase / std::pow(10.0, exponent) >= 999.95) exponent += 3;
  // Within these limits each multiple of 3 has an entry in kPrefixes; 1e-15 V therefore reads
  // 0.001 pV.
  exponent = std::clamp(exponent, -12, 12);
  // The divisor applies to values in the given unit: 12300 mV is 12.3 V in base, exponent 0, so 1
  // / 0.001 = 1000 and the text is "12.3 V".
  return SiScale{std::pow(10.0, exponent) / u.factor,
                 std::string(written_prefix(exponent)) + u.base};
}

std::string scaled_text(double value, const SiScale& scale, int digits) {
  if (!std::isfinite(value)) return "-";
  std::string text = number(value / scale.divisor, digits);
  return scale.unit.empty() ? text : text + " " + scale.unit;
}

std::string si_text(double value, std::string_view unit, int digits) {
  return scaled_text(value, si_scale(value, unit), digits);
}

std::string channel_label(std::string_view name, std::string_view device) {
  // The space must follow directly, so device "Dev1" is cut from "Dev1 Ch2" but not from "Dev10
  // Ch2". The length test comes first to keep the index in range and the label non-empty.
  if (!device.empty() && name.size() > device.size() + 1 && name.starts_with(device) &&
      name[device.size()] == ' ')
    return std::string(name.substr(device.size() + 1));
  return std::string(name);
}

size_t label_step(double barPitch, double labelWidth) {
  const double need = labelWidth + 4;  // pixels between labels
  // Pitch 10 and width 30 need 34 pixels, so the step doubles to 4. The cap ends the loop for tiny
  // pitches and is the answer for a pitch of zero or less.
  size_t step = 1;
  while (barPitch > 0 && step < (size_t{1} << 20) && barPitch * static_cast<double>(step) < need)
    step *= 2;
  return barPitch > 0 ? step : size_t{1} << 20;
}

namespace {
// The least 1, 2 or 5 times a power of ten at or above x > 0 (within a
// rounding error of x).
double step_at_or_above(double x) {
  // For 0.03 the decade is 0.01 and the result 0.05; 7 passes all three multiples and gives 10.
  const double decade = std::pow(10.0, std::floor(std::log10(x)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * decade >= x * (1 - 1e-9)) return m * decade;
  return 10 * decade;
}
}  // namespace

// Holds the scale steady while the peak wavers: a previous 5 stays for peaks from 1.8 (0.9 times
// the step 2) to 5, and 1.7 drops it to 2. With no positive finite peak, previous stays too.
double full_bar(double largest, double previous) {
  if (!(largest > 0) || !std::isfinite(largest)) return previous;
  // The step below previous is previous / 2 (1 and 2) or / 2.5 (5).
  if (previous > 0 && largest <= previous && largest >= 0.9 * step_at_or_above(previous / 2.5))
    return previous;
  return step_at_or_above(largest);
}

LevelScale level_scale(const std::vector<ChannelRow>& rows,
                       const std::vector<LevelScale::Full>& previous) {
  LevelScale scale;
  // unit_of grows both lists together, so one index serves both.
  std::vector<double> largest;  // per scale.full
  auto unit_of = [&](const std::string& unit) {
    size_t u = 0;
    while (u < scale.full.size() && scale.full[u].unit != unit) ++u;
    if (u == scale.full.size()) {
      scale.full.push_back({unit, 0});
      largest.push_back(0);
    }
    return u;
  };
  auto known = [](const ChannelRow& r) { return r.peakKnown && !std::isnan(r.peak100ms); };
  for (const ChannelRow& r : rows) {
    if (!known(r)) continue;
    const size_t u = unit_of(r.description.unit);
    // An infinite peak enters its unit but must not set the full level.
    if (std::isfinite(r.peak100ms)) largest[u] = std::max(largest[u], double{r.peak100ms});
  }
  for (size_t u = 0; u < scale.full.size(); ++u) {
    double before = 0;
    for (const LevelScale::Full& p : previous)
      if (p.unit == scale.full[u].unit) before = p.level;
    scale.full[u].level = full_bar(largest[u], before);
  }
  for (const ChannelRow& r : rows) {
    if (!known(r)) {
      // The placeholder keeps share aligned with rows.
      scale.share.push_back(-1);
      continue;
    }
    // The first pass entered the unit of every known row, so this lookup adds nothing.
    const double full = scale.full[unit_of(r.description.unit)].level;
    const double peak = std::fabs(r.peak100ms);
    scale.share.push_back(full > 0 ? std::min(1.0, peak / full) : std::isinf(peak) ? 1.0 : 0.0);
  }
  return scale;
}

std::string full_bar_text(const LevelScale& scale) {
  std::string text;
  for (const LevelScale::Full& f : scale.full) {
    if (!(f.level > 0)) continue;
    text += (text.empty() ? "full bar " : ", ") + si_text(f.level, f.unit);
  }
  return text;
}

std::vector<size_t> identical_to(const std::vector<TraceView>& traces) {
  std::vector<size_t> out(traces.size());
  for (size_t i = 0; i < traces.size(); ++i) {
    out[i] = i;
    for (size_t j = 0; j < i; ++j) {
      // Comparing only with firsts of their kind makes each entry point straight at one: A, B, A,
      // A gives 0, 1, 0, 0.
      if (out[j] != j || traces[j].unit != traces[i].unit ||
          traces[j].columns.size() != traces[i].columns.size())
        continue;
      bool same = true;
      for (size_t c = 0; same && c < traces[i].columns.size(); ++c) {
        const Extent& a = traces[i].columns[c];
        const Extent& b = traces[j].columns[c];
        // Two empty columns match whatever their min and max hold.
        same = a.empty() == b.empty() && (a.empty() || (a.min == b.min && a.max == b.max));
      }
      if (same) {
        out[i] = j;
        break;
      }
    }
  }
  return out;
}

std::string axis_unit(const std::vector<TraceView>& traces) {
  for (const TraceView& t : traces)
    if (t.unit != traces.front().unit) return "";
  return traces.empty() ? "" : traces.front().unit;
}

std::vector<std::string> legend_texts(const std::vector<TraceView>& traces) {
  bool oneDevice = true;
  // Device names are dropped only if client and device both agree, since two clients may have
  // devices of the same name.
  for (const TraceView& t : traces)
    oneDevice &= t.key.client == traces.front().key.client && t.device == traces.front().device;
  std::vector<std::string> names;
  for (const TraceView& t : traces) names.push_back(oneDevice ? short_name(t) : t.name);
  const std::vector<size_t> same = identical_to(traces);
  std::vector<std::string> out;
  for (size_t i = 0; i < traces.size(); ++i)
    out.push_back(same[i] == i ? names[i] : names[i] + " (= " + names[same[i]] + ")");
  return out;
}

std::string readout_text(const std::vector<TraceView>& traces, size_t column,
                         const std::string& time, double cursor) {
  std::string text = "t " + time + ", cursor " + si_text(cursor, axis_unit(traces));
  // Every trace by name, identical ones too: each one's value is there.
  for (size_t i = 0; i < traces.size(); ++i) {
    const TraceView& trace = traces[i];
    // Traces may differ in column count; one too short is left out.
    if (column >= trace.columns.size()) continue;
    const Extent& e = trace.columns[column];
    text += " | " + short_name(trace) + " ";
    // Each end of a range picks its own prefix, so it can read "900 mV .. 1.2 V".
    if (e.empty())
      text += "-";
    else if (e.min == e.max)
      text += si_text(e.min, trace.unit);
    else
      text += si_text(e.min, trace.unit) + " .. " + si_text(e.max, trace.unit);
  }
  return text;
}

}  // namespace tarvo::monitor
