// The channel table's model: one node per device of each attached client,
// with its channels below. The rows are replaced wholesale from the hub's
// rows a few times a second; the nodes stay while the set of channels stays,
// so the operator's ticks, selection and sort order survive the updates.
#pragma once

#include <wx/dataview.h>
#include <wx/platinfo.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "monitor/monitor.h"
#include "sensor_edits.h"

namespace tarvo::dataserver {

class ChannelTableModel : public wxDataViewModel {
 public:
  enum Column : unsigned {
    kName,
    kScope,
    kUnit,
    kState,
    kFrequency,
    kValues,
    kRate,
    kMin,
    kMax,
    kRms,
    kLost,
    kLate,
    // The sensor on the channel, edited in place (sensor_edits.h).
    kSensitivity,
    kSensorUnit,
    kLabel,
    kSpectrum,
    kPeak,
    kPeakToPeak,
    kCrest,
    kBandRms,
    kColumns
  };

  // Takes the hub's rows. True when the set of channels changed: the model
  // was then rebuilt (and told its views so); otherwise each row changed in
  // place.
  bool Update(const std::vector<tarvo::monitor::ChannelRow>& rows,
              std::chrono::steady_clock::time_point now);
  // The device nodes, for the view to expand.
  std::vector<wxDataViewItem> Devices() const;
  std::vector<tarvo::monitor::ChannelRow> Rows() const;
  bool Has(const tarvo::monitor::ChannelKey& key) const;
  // Ticks for the scope; the window keeps the list, the model shows it.
  std::function<bool(const tarvo::monitor::ChannelKey&, bool)> onTick;
  std::function<bool(const tarvo::monitor::ChannelKey&)> isTicked;
  // Ticks for the spectrum, likewise.
  std::function<bool(const tarvo::monitor::ChannelKey&, bool)> onSpectrum;
  std::function<bool(const tarvo::monitor::ChannelKey&)> isSpectrum;
  // The sensor columns' state, the window's; the statistics are shown in
  // a channel's sensor unit when it has a sensor. nullptr: no sensors.
  SensorEdits* sensors = nullptr;

  unsigned int GetColumnCount() const override { return kColumns; }
  wxString GetColumnType(unsigned int column) const override;
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int column) const override;
  bool SetValue(const wxVariant& value, const wxDataViewItem& item, unsigned int column) override;
  wxDataViewItem GetParent(const wxDataViewItem& item) const override;
  bool IsContainer(const wxDataViewItem& item) const override;
  unsigned int GetChildren(const wxDataViewItem& item,
                           wxDataViewItemArray& children) const override;
  int Compare(const wxDataViewItem& a, const wxDataViewItem& b, unsigned int column,
              bool ascending) const override;

 private:
  struct Node {
    Node* parent = nullptr;
    std::vector<Node*> children;
    wxString device;  // for a device node
    tarvo::monitor::ChannelRow row;
    // Values received and when, a second or more back: the measured rate.
    uint64_t rateValues = 0;
    std::chrono::steady_clock::time_point rateAt{};
    double rate = 0;
  };
  static Node* node(const wxDataViewItem& item) { return static_cast<Node*>(item.GetID()); }
  // A number the column sorts by, for a channel row.
  double number(const Node& n, unsigned column) const;

  std::vector<std::unique_ptr<Node>> devices_;
  std::vector<std::unique_ptr<Node>> channels_;  // in the hub's order
  // GTK draws its down arrow for the order it calls ascending, while the
  // arrow is read as pointing the way the values run (up: the smallest on
  // top). There the order is turned round, so that the down arrow puts the
  // largest on top.
  bool turnOrder_ = wxPlatformInfo::Get().GetPortId() == wxPORT_GTK;
};

}  // namespace tarvo::dataserver
