// The table's nodes and what each column shows of a channel.
#include "table_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "monitor/display.h"
#include "monitor/levels.h"

namespace tarvo::dataserver {

namespace {

using tarvo::monitor::ChannelRow;

wxString utf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

// A value with four digits and the SI prefix of its size before the unit.
wxString measured(double v, bool known, const std::string& unit) {
  if (!known) return "-";
  return utf8(tarvo::monitor::si_text(v, unit));
}

// The shortest text that reads back as the same number, as the table's file
// and tarvo-cli write it.
wxString number_text(double v) {
  // The shortest form of a double takes at most 24 characters, so 32 are enough. to_chars writes
  // no terminating zero, hence the length taken from r.ptr.
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, v);
  return r.ec == std::errc() ? wxString(text, static_cast<size_t>(r.ptr - text)) : wxString("?");
}

// A statistic of a channel in mV, in its sensor's unit when it has one.
// The sensor's unit is written as the user gave it, with no SI prefix: "g"
// there is the acceleration, which a prefix would make kilograms.
wxString measured(double mV, bool known, const ChannelRow& r, const SensorEdits* sensors) {
  // With a sensor the millivolts are divided by its sensitivity: 250 mV at a sensitivity of 100
  // reads 2.5 in the sensor's unit. Without one, or with no sensors at all, the channel's own unit
  // is used.
  const auto sensor = sensors ? sensors->sensor(r) : std::nullopt;
  if (!sensor) return measured(mV, known, r.description.unit);
  if (!known) return "-";
  return utf8(tarvo::monitor::scaled_text(mV / sensor->sensitivity,
                                          tarvo::monitor::SiScale{1, sensor->unit}));
}

wxString state_text(int32_t state) {
  switch (state) {
    case 2:
      return "on";
    case 9:
      return "off";
    default:
      return wxString::Format("%d", state);
  }
}

}  // namespace

bool ChannelTableModel::Has(const tarvo::monitor::ChannelKey& key) const {
  for (auto& c : channels_)
    if (c->row.key == key) return true;
  return false;
}

bool ChannelTableModel::Update(const std::vector<ChannelRow>& rows,
                               std::chrono::steady_clock::time_point now) {
  // The same channels under the same devices: the rows change in place.
  bool same = rows.size() == channels_.size();
  // The order counts too: the same channels in another order are a change, because rows[i] is
  // written into channels_[i] below. The sizes were compared first, so the index is valid in both.
  for (size_t i = 0; same && i < rows.size(); ++i)
    same = channels_[i]->row.key == rows[i].key &&
           channels_[i]->parent->device == utf8(rows[i].description.device) &&
           channels_[i]->parent->row.key.client == rows[i].key.client;
  if (!same) {
    // From here until Cleared() the views still hold items that point to the nodes deleted now.
    // Nothing in between may notify a view or let it ask the model.
    devices_.clear();
    channels_.clear();
    for (const ChannelRow& r : rows) {
      // A device is told apart by client and name together, so two clients with a device of the
      // same name get a node each.
      Node* device = nullptr;
      for (auto& d : devices_)
        if (d->row.key.client == r.key.client && d->device == utf8(r.description.device))
          device = d.get();
      if (!device) {
        auto d = std::make_unique<Node>();
        d->device = utf8(r.description.device);
        // The client is all that a device node's row carries; its title and its place in the sort
        // order are taken from it.
        d->row.key.client = r.key.client;
        device = d.get();
        devices_.push_back(std::move(d));
      }
      auto c = std::make_unique<Node>();
      c->parent = device;
      // Plain pointers are enough here and in the views' items: each node is allocated on its own
      // and does not move when the vectors grow.
      device->children.push_back(c.get());
      channels_.push_back(std::move(c));
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    Node& n = *channels_[i];
    // Only the row is replaced. The rate fields live in the node beside it and so last from one
    // update to the next.
    n.row = rows[i];
    const uint64_t values = n.row.counts.values;
    // Counting starts anew for a node not measured yet, and when the count has gone down. Without
    // the second test the unsigned difference below would wrap to a huge rate.
    if (n.rateAt == std::chrono::steady_clock::time_point{} || values < n.rateValues) {
      n.rateAt = now;
      n.rateValues = values;
      n.rate = 0;
    } else {
      const double seconds = std::chrono::duration<double>(now - n.rateAt).count();
      // Updates come faster than once a second, so the base point stays until a full second has
      // passed and the last rate is shown meanwhile. From 48000 to 60000 values in 1.25 s gives
      // 9600 a second.
      if (seconds >= 1.0) {
        n.rate = static_cast<double>(values - n.rateValues) / seconds;
        n.rateAt = now;
        n.rateValues = values;
      }
    }
  }
  if (!same) {
    // The views drop every item they held and ask for the tree again. The nodes are new, so
    // expanded devices have to be expanded again, for which the caller has the return value and
    // Devices().
    Cleared();
  } else {
    for (auto& c : channels_) ItemChanged(wxDataViewItem(c.get()));
  }
  return !same;
}

std::vector<wxDataViewItem> ChannelTableModel::Devices() const {
  std::vector<wxDataViewItem> out;
  for (auto& d : devices_) out.emplace_back(d.get());
  return out;
}

std::vector<ChannelRow> ChannelTableModel::Rows() const {
  std::vector<ChannelRow> out;
  for (auto& c : channels_) out.push_back(c->row);
  return out;
}

wxString ChannelTableModel::GetColumnType(unsigned int column) const {
  // GetValue has to put a bool into the variant for exactly these two columns, on device rows as
  // well, and a string for the others.
  return column == kScope || column == kSpectrum ? "bool" : "string";
}

void ChannelTableModel::GetValue(wxVariant& value, const wxDataViewItem& item,
                                 unsigned int column) const {
  const Node* n = node(item);
  if (!n) return;
  if (!n->parent) {
    if (column == kScope || column == kSpectrum)
      value = false;
    else
      value = column == kName ? wxString::Format("%s (client %llu)", n->device,
                                                 static_cast<unsigned long long>(n->row.key.client))
                              : wxString();
    return;
  }
  const ChannelRow& r = n->row;
  // With no values in the last second its statistics mean nothing, and the cells show "-" instead
  // of a number.
  const bool second = r.lastSecond.values > 0;
  switch (column) {
    case kName:
      value = utf8(tarvo::monitor::channel_label(r.description.name, r.description.device));
      break;
    case kScope:
      value = isTicked && isTicked(r.key);
      break;
    case kSpectrum:
      value = isSpectrum && isSpectrum(r.key);
      break;
    case kUnit:
      value = utf8(r.description.unit);
      break;
    case kState:
      value = state_text(r.description.state);
      break;
    case kFrequency:
      value = wxString::Format("%g", r.description.samplingFrequency);
      break;
    case kValues:
      value = wxString::Format("%llu", static_cast<unsigned long long>(r.counts.values));
      break;
    case kRate:
      value = wxString::Format("%.0f", n->rate);
      break;
    case kMin:
      value = measured(r.lastSecond.min, second, r, sensors);
      break;
    case kMax:
      value = measured(r.lastSecond.max, second, r, sensors);
      break;
    case kRms:
      value = measured(r.lastSecond.rms, second, r, sensors);
      break;
    case kPeak:
    case kPeakToPeak:
    case kCrest: {
      const tarvo::monitor::Levels l = tarvo::monitor::levels_of(r.lastSecond);
      // The crest factor has no unit, so it bypasses measured(); one that is infinite or not a
      // number shows as "-".
      if (column == kCrest)
        value = l.known && std::isfinite(l.crest) ? wxString::Format("%.2f", l.crest) : "-";
      else
        value = measured(column == kPeak ? l.peak : l.peakToPeak, l.known, r, sensors);
      break;
    }
    case kBandRms:
      // The band's level has a known flag of its own and does not depend on the last second having
      // values.
      value = measured(r.bandRms, r.bandKnown, r, sensors);
      break;
    case kLost:
      value = wxString::Format("%llu", static_cast<unsigned long long>(r.counts.lostBlocks));
      break;
    case kLate:
      value = wxString::Format("%llu", static_cast<unsigned long long>(r.counts.lateBlocks));
      break;
    case kSensitivity:
    case kSensorUnit:
    case kLabel: {
      // These cells show what sensors->shown() returns, while the statistics convert only when
      // sensors->sensor() yields a sensor. A sensitivity that is not above 0 leaves its cell
      // empty.
      const tarvo::sensors::Sensor shown = sensors ? sensors->shown(r) : tarvo::sensors::Sensor{};
      if (column == kSensitivity)
        value = shown.sensitivity > 0 ? number_text(shown.sensitivity) : wxString();
      else
        value = utf8(column == kSensorUnit ? shown.unit : shown.label);
      break;
    }
    default:
      value = wxString();
  }
}

bool ChannelTableModel::SetValue(const wxVariant& value, const wxDataViewItem& item,
                                 unsigned int column) {
  const Node* n = node(item);
  // Device rows take no edits. False tells the view that the value was not accepted, which is also
  // the answer when no callback is set.
  if (!n || !n->parent) return false;
  if (column == kSpectrum) return onSpectrum && onSpectrum(n->row.key, value.GetBool());
  if (column == kSensitivity || column == kSensorUnit || column == kLabel) {
    if (!sensors) return false;
    const SensorEdits::Field field = column == kSensitivity  ? SensorEdits::Field::Sensitivity
                                     : column == kSensorUnit ? SensorEdits::Field::Unit
                                                             : SensorEdits::Field::Label;
    // The edit may be refused; then nothing has changed and no view is notified.
    if (!sensors->edit(n->row, field, value.GetString().utf8_string())) return false;
    // The statistics follow the channel's unit.
    ItemChanged(item);
    return true;
  }
  if (column != kScope || !onTick) return false;
  return onTick(n->row.key, value.GetBool());
}

wxDataViewItem ChannelTableModel::GetParent(const wxDataViewItem& item) const {
  const Node* n = node(item);
  // A null item stands for the invisible root: it is the parent of each device, and the answer for
  // the root itself.
  return wxDataViewItem(n ? n->parent : nullptr);
}

bool ChannelTableModel::IsContainer(const wxDataViewItem& item) const {
  const Node* n = node(item);
  return !n || !n->parent;
}

unsigned int ChannelTableModel::GetChildren(const wxDataViewItem& item,
                                            wxDataViewItemArray& children) const {
  const Node* n = node(item);
  // The view asks for the top level with the null item, so the devices are the root's children.
  if (!n) {
    for (auto& d : devices_) children.Add(wxDataViewItem(d.get()));
    return static_cast<unsigned int>(devices_.size());
  }
  for (Node* c : n->children) children.Add(wxDataViewItem(c));
  return static_cast<unsigned int>(n->children.size());
}

double ChannelTableModel::number(const Node& n, unsigned column) const {
  const ChannelRow& r = n.row;
  switch (column) {
    case kScope:
      return isTicked && isTicked(r.key) ? 1 : 0;
    case kState:
      return r.description.state;
    case kFrequency:
      return r.description.samplingFrequency;
    case kValues:
      return static_cast<double>(r.counts.values);
    case kRate:
      return n.rate;
    case kMin:
      return r.lastSecond.min;
    case kMax:
      return r.lastSecond.max;
    case kRms:
      return r.lastSecond.rms;
    case kSpectrum:
      return isSpectrum && isSpectrum(r.key) ? 1 : 0;
    case kPeak:
      return tarvo::monitor::levels_of(r.lastSecond).peak;
    case kPeakToPeak:
      return tarvo::monitor::levels_of(r.lastSecond).peakToPeak;
    case kCrest: {
      const double crest = tarvo::monitor::levels_of(r.lastSecond).crest;
      // A value that is not a number compares neither below nor above another, which would leave
      // the sort without a consistent order; 0 gives such rows a fixed place.
      return std::isfinite(crest) ? crest : 0;
    }
    case kBandRms:
      // Rows with an unknown band level sort as 0, whatever bandRms holds.
      return r.bandKnown ? r.bandRms : 0;
    case kLost:
      return static_cast<double>(r.counts.lostBlocks);
    case kLate:
      return static_cast<double>(r.counts.lateBlocks);
    case kSensitivity:
      return sensors ? sensors->shown(r).sensitivity : 0;
    default:
      // Columns without a number of their own go by channel, among them the sensor's unit and
      // label when sensors is null.
      return r.key.channel;
  }
}

int ChannelTableModel::Compare(const wxDataViewItem& a, const wxDataViewItem& b,
                               unsigned int column, bool ascending) const {
  const Node* x = node(a);
  const Node* y = node(b);
  int order = 0;
  if (!x->parent || !y->parent) {
    // Devices keep the order of their clients' attaches.
    order = x->row.key.client < y->row.key.client ? -1 : x->row.key.client > y->row.key.client;
    if (order == 0) order = x->device.compare(y->device);
  } else if ((column == kSensorUnit || column == kLabel) && sensors) {
    const tarvo::sensors::Sensor p = sensors->shown(x->row), q = sensors->shown(y->row);
    order = column == kSensorUnit ? p.unit.compare(q.unit) : p.label.compare(q.label);
  } else if (column == kName || column == kUnit) {
    // Sorting by name takes the bare channel name, not the label with the device that the cell
    // shows.
    const std::string& p = column == kName ? x->row.description.name : x->row.description.unit;
    const std::string& q = column == kName ? y->row.description.name : y->row.description.unit;
    order = p.compare(q);
  } else {
    const double p = number(*x, column), q = number(*y, column);
    order = p < q ? -1 : p > q;
  }
  // Ties go by channel, the table's own order.
  if (order == 0)
    order = x->row.key.channel < y->row.key.channel ? -1 : x->row.key.channel > y->row.key.channel;
  // On GTK turnOrder_ is true, so an ascending sort returns -order: a pair with order -1 comes
  // back as 1. Device order and ties are turned round along with the values.
  return ascending != turnOrder_ ? order : -order;
}

}  // namespace tarvo::dataserver
