// One device as the Python package sees it: an open link with its file and
// text requests, the settings flow (read and check conf.xml; store edited
// settings, read them back and compare) and at most one running stream.
// Plain C++ over the link and settings libraries, reporting by the link's
// result codes; the bindings turn them into exceptions. Every call may
// block on the network, so the bindings make them without the interpreter's
// lock, from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/link.hpp"
#include "runtime/mutex.h"
#include "settings/settings.h"
#include "stream_sink.h"

namespace tarvo::python {

// What a read of conf.xml gave: result is the link's code (or the device's
// own transfer result, a failed read here); only when it is LINK_OK does
// check say whether the file was accepted, and only on SettingsResult::Ok
// do settings and serial hold what it says.
struct SettingsRead {
  int32_t result = LINK_ERR_FAILED;
  settings::SettingsResult check = settings::SettingsResult::NotParsed;
  settings::DeviceSettings settings;
  uint32_t serial = 0;
};

// What an apply did. stored: whether a file was stored (false when there was
// nothing to change, or the first read failed); readBack as after a read.
struct ApplyOutcome {
  bool stored = false;
  int32_t storeResult = LINK_OK;
  SettingsRead readBack;
};

// Why an open failed.
struct OpenFailure {
  bool notAddress = false;   // the host is no dotted-decimal IPv4 address (nothing was sent)
  bool timedOut = false;     // no open report within the time-out
  bool interrupted = false;  // interrupted() said to give up
  int32_t status = 0;        // else the report's negative libuv error code
};

class Device {
 public:
  // Opens a link to host and waits up to timeout for it, asking
  // interrupted() between waits of at most slice whether to give up;
  // nullptr with why filled when it did not come up.
  static std::unique_ptr<Device> open(const std::string& host, std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds slice,
                                      const std::function<bool()>& interrupted, OpenFailure& why);
  ~Device();  // closes
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& host() const { return host_; }
  // Stops a running stream and closes the link; later requests give
  // LINK_ERR_CLOSED. Waits for a request of another thread to end first.
  // Idempotent.
  void close();
  bool closed() const;
  // The LinkLostReason of the link, LINK_LOST_NONE while it is not lost.
  int32_t lost() const;

  // At most max_bytes of the file (Loaded::capped says when it had more).
  link::Loaded load_file(const std::string& name, std::size_t max_bytes);
  int32_t store_file(const std::string& name, std::string_view bytes);
  int32_t delete_file(const std::string& name);
  link::Reply query(const std::string& text);

  // Reads and checks conf.xml, from the defaults.
  SettingsRead read_settings();
  // Reads conf.xml afresh; when edited differs from it and may be stored
  // (device/conf.h), puts edited into that document, stores it and reads
  // the file back. The caller compares the read-back with edited.
  ApplyOutcome apply(const settings::DeviceSettings& edited);

  // Starts the stream into feed: LINK_ERR_STREAMING while another runs.
  int32_t start_stream(const std::shared_ptr<StreamSink>& feed);
  // Stops the stream of feed, if it still runs. Once this has returned, the
  // link no longer calls into the feed (or, when the device cannot be told,
  // the feed is kept until the link is closed).
  void stop_stream(const std::shared_ptr<StreamSink>& feed);
  // The link's stream health over the session's life (zeros when closed).
  LinkStreamHealth health() const;

 private:
  explicit Device(std::string host) : host_(std::move(host)) {}
  static int32_t on_open(LinkSession* session, void* user, int32_t status);
  static int32_t on_lost(LinkSession* session, void* user, int32_t reason);

  const std::string host_;
  // Shared by every request, taken alone by close: the link must not be
  // closed while another thread is inside a request on it.
  mutable std::shared_mutex life_;
  link::Session session_;  // guarded by life_
  mutable rt::Mutex streams_;
  std::shared_ptr<StreamSink> feed_ TARVO_GUARDED_BY(streams_);
  // Feeds whose stream the device could not be told to stop: the link may
  // still call into them until it is closed.
  std::vector<std::shared_ptr<StreamSink>> retired_ TARVO_GUARDED_BY(streams_);
  int32_t lost_ TARVO_GUARDED_BY(streams_) = LINK_LOST_NONE;
  // The open report, set once on the link's I/O thread.
  std::mutex opening_;
  std::condition_variable opened_;
  bool reported_ = false;    // guarded by opening_
  int32_t open_status_ = 0;  // guarded by opening_
};

}  // namespace tarvo::python
