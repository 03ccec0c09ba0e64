// The device core of the Python package: the link's requests under a
// life lock that keeps close apart from them, the conf.xml flow of
// device/conf.h over those requests, and the one stream a link runs at a
// time.
#include "device.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "device/conf.h"

using tarvo::settings::DeviceSettings;
using tarvo::settings::SettingsResult;

namespace tarvo::python {

std::unique_ptr<Device> Device::open(const std::string& host, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds slice,
                                     const std::function<bool()>& interrupted, OpenFailure& why) {
  std::unique_ptr<Device> device(new Device(host));
  device->session_ = link::Session::open(host, &Device::on_open, &Device::on_lost, device.get());
  if (!device->session_) {
    why.notAddress = true;
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::unique_lock lock(device->opening_);
      const auto until = std::min(deadline, std::chrono::steady_clock::now() + slice);
      if (device->opened_.wait_until(lock, until, [&] { return device->reported_; })) {
        why.status = device->open_status_;
        if (why.status == 0) return device;
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why.timedOut = true;
      break;
    }
    if (interrupted()) {
      why.interrupted = true;
      break;
    }
  }
  // The session closes here, before the device it reports to goes; closing
  // cancels an open still under way.
  device->session_.close();
  return nullptr;
}

int32_t Device::on_open(LinkSession*, void* user, int32_t status) {
  auto* self = static_cast<Device*>(user);
  std::lock_guard lock(self->opening_);
  self->reported_ = true;
  self->open_status_ = status;
  self->opened_.notify_all();
  return 0;
}

Device::~Device() { close(); }

int32_t Device::on_lost(LinkSession*, void* user, int32_t reason) {
  auto* self = static_cast<Device*>(user);
  rt::MutexLock guard(self->streams_);
  self->lost_ = reason;
  if (self->feed_) self->feed_->lose(reason);
  return 0;
}

void Device::close() {
  std::shared_ptr<StreamSink> running;
  {
    rt::MutexLock guard(streams_);
    running = feed_;
  }
  if (running) stop_stream(running);
  {
    std::unique_lock life(life_);
    // No callback of the link runs once it is closed.
    session_.close();
  }
  rt::MutexLock guard(streams_);
  if (feed_) feed_->end();
  feed_.reset();
  retired_.clear();
}

bool Device::closed() const {
  std::shared_lock life(life_);
  return !session_;
}

int32_t Device::lost() const {
  rt::MutexLock guard(streams_);
  return lost_;
}

link::Loaded Device::load_file(const std::string& name, std::size_t max_bytes) {
  std::shared_lock life(life_);
  return link::load_file(session_.get(), name.c_str(), max_bytes);
}

int32_t Device::store_file(const std::string& name, std::string_view bytes) {
  std::shared_lock life(life_);
  return link::store_file(session_.get(), name.c_str(), bytes);
}

int32_t Device::delete_file(const std::string& name) {
  std::shared_lock life(life_);
  return link::delete_file(session_.get(), name.c_str());
}

link::Reply Device::query(const std::string& text) {
  std::shared_lock life(life_);
  return link::query(session_.get(), text.c_str());
}

namespace {

// The flow's file requests as this device's own, each under the life lock
// as any request is, so that a close waits for one request, not a whole
// apply.
class DeviceFiles final : public device::FileRequests {
 public:
  explicit DeviceFiles(Device& device) : device_(device) {}
  link::Loaded load(const char* name, std::size_t max_bytes) override {
    return device_.load_file(name, max_bytes);
  }
  int32_t store(const char* name, std::string_view text) override {
    return device_.store_file(name, text);
  }

 private:
  Device& device_;
};

// A read as the package reports it: only a clean transfer counts, so a
// device's own transfer result is a failed read.
SettingsRead package_read(const device::ConfRead& read, const device::DeviceConf& conf) {
  SettingsRead reported;
  reported.result = read.link;
  if (reported.result != LINK_OK) return reported;
  reported.check = read.check;
  if (read.ok()) {
    reported.settings = conf.settings();
    reported.serial = conf.serial();
  }
  return reported;
}

}  // namespace

SettingsRead Device::read_settings() {
  device::DeviceConf conf;
  DeviceFiles files(*this);
  return package_read(conf.load(files, host_), conf);
}

ApplyOutcome Device::apply(const DeviceSettings& edited) {
  ApplyOutcome outcome;
  device::DeviceConf conf;
  DeviceFiles files(*this);
  outcome.readBack = package_read(conf.load(files, host_), conf);
  if (outcome.readBack.result != LINK_OK || outcome.readBack.check != SettingsResult::Ok)
    return outcome;
  // Nothing is sent when edited equals what the device holds.
  const device::ConfApply applied = conf.apply(files, edited);
  if (!applied.store.sent()) return outcome;
  outcome.stored = true;
  outcome.storeResult = applied.store.link;
  outcome.readBack = package_read(applied.readBack, conf);
  return outcome;
}

int32_t Device::start_stream(const std::shared_ptr<StreamSink>& feed) {
  std::shared_lock life(life_);
  if (!session_) return LINK_ERR_CLOSED;
  {
    rt::MutexLock guard(streams_);
    if (feed_) return LINK_ERR_STREAMING;
    feed_ = feed;
  }
  const int32_t result = link_stream_start(session_.get(), &StreamSink::on_samples, feed.get());
  if (result != LINK_OK) {
    rt::MutexLock guard(streams_);
    feed_.reset();
  }
  return result;
}

void Device::stop_stream(const std::shared_ptr<StreamSink>& feed) {
  std::shared_lock life(life_);
  {
    rt::MutexLock guard(streams_);
    if (feed_ != feed) return;
  }
  int32_t result = LINK_ERR_CLOSED;
  if (session_) {
    // A request of another thread holds the link for at most its time-out;
    // the stop must not give up, or the stream would run on unseen.
    while ((result = link_stream_stop(session_.get())) == LINK_ERR_BUSY)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rt::MutexLock guard(streams_);
  // Only a link closed for requests (after a time-out) refuses the stop and
  // streams on; a lost link stops its stream here, though nothing is sent.
  const bool stopped = result != LINK_ERR_CLOSED || lost_ != LINK_LOST_NONE || !session_;
  if (!stopped) retired_.push_back(feed_);
  feed_.reset();
  feed->end();
}

LinkStreamHealth Device::health() const {
  LinkStreamHealth health{};
  std::shared_lock life(life_);
  if (session_) link_stream_health(session_.get(), &health);
  return health;
}

}  // namespace tarvo::python
