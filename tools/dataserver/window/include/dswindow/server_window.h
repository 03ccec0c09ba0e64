// The data server's window: a table of every attached client's channels
// (grouped by device, sortable), level bars, a scope of the ticked channels
// and the recording's control. It reads only what the monitor hub and the
// server's own accessors give, each under a lock that the receive path
// holds for microseconds, so the window thread never waits on a client,
// the network or the disk; a timer at about 30 frames a second drives it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataserver/data_server.h"
#include "monitor/monitor.h"
#include "monitor/spectrum.h"

class wxFrame;

namespace tarvo::dataserver {

// The window system for the program's life: false when it cannot start
// (no display). RunWindowLoop returns when the last window has closed.
bool StartWindowSystem(int& argc, char** argv);
void RunWindowLoop();
void EndWindowSystem();

class ServerWindow {
 public:
  // Most channels the scope draws at once.
  static constexpr size_t kMaxTraces = 16;
  // Scope spans offered, in seconds.
  static const std::vector<double>& Spans();

  // Opens and shows the window over a running server. serverEnded, asked
  // at every frame, closes the window once it is true (the server was
  // stopped by a signal).
  ServerWindow(DataServer& server, std::shared_ptr<tarvo::monitor::MonitorHub> hub,
               std::function<bool()> serverEnded = {});
  // Closes the window if it is still open.
  ~ServerWindow();
  ServerWindow(const ServerWindow&) = delete;
  ServerWindow& operator=(const ServerWindow&) = delete;

  bool IsOpen() const;
  wxFrame* Window() const;  // null once closed

  // What the operator does with the scope's controls and the table's ticks.
  void SetSpan(double seconds);
  void SetFrozen(bool frozen);
  bool Frozen() const;
  // Ticks or unticks a channel for the scope; false when it is not in the
  // table, or kMaxTraces are ticked already.
  bool Tick(const tarvo::monitor::ChannelKey& key, bool on);
  std::vector<tarvo::monitor::ChannelKey> Ticked() const;
  // What the scope draws now: one decimated trace per ticked channel, one
  // column per pixel of the plot.
  std::vector<tarvo::monitor::TraceView> Traces() const;
  // The channel rows as the table holds them, in channel order.
  std::vector<tarvo::monitor::ChannelRow> TableRows() const;
  // Writes the window's picture as a PNG file; false on failure.
  bool SavePng(const std::string& path) const;

  // Most channels the spectrum view shows at once.
  static constexpr size_t kMaxSpectra = 8;
  // Resolutions offered for the spectra, in Hz between lines.
  static const std::vector<double>& Resolutions();
  // The scope's trigger as its controls set it (none: off); the request's
  // span follows the scope's.
  void SetTrigger(const std::optional<tarvo::monitor::TriggerRequest>& trigger);
  // Takes the next capture anew (Single).
  void Rearm();
  // What the scope shows now: the traces, and where its trigger put them.
  tarvo::monitor::ScopeView Scope() const;
  // Ticks or unticks a channel for the spectrum view; false when it is not
  // in the table, or kMaxSpectra are ticked already.
  bool TickSpectrum(const tarvo::monitor::ChannelKey& key, bool on);
  std::vector<tarvo::monitor::ChannelKey> SpectrumTicked() const;
  // The spectra's settings (the resolution the nearest one offered) and how
  // their levels are shown.
  void SetSpectrum(const tarvo::monitor::SpectrumRequest& request,
                   const tarvo::monitor::SpectrumDisplay& display);
  // The spectra the view shows now, in the order ticked.
  std::vector<tarvo::monitor::SpectrumView> Spectra() const;
  // Writes the spectra on screen as CSV (their levels as shown); false on
  // failure or with none on screen.
  bool SaveSpectrumCsv(const std::string& path) const;

  class Frame;

 private:
  Frame* frame_ = nullptr;
  std::shared_ptr<bool> alive_;
};

}  // namespace tarvo::dataserver
