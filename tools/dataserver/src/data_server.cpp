// The server's coordination: starts its parts, runs the acceptor's loop
// (admitting connections, reaping those that have left, the line per
// second and the disk watch), and weighs what one client's calls take
// against the others: channels, recordings begun, the list of recordings.
// The parts: listener.h (lock, socket, admission), connection.h (a
// connection's thread and framing), channel_table.h (the calls),
// recording_slot.h (a client's recording).
#include "dataserver/data_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "bridge/dispatch_protocol.h"
#include "bridge/velk_server_ctrl.h"
#include "channel_table.h"
#include "connection.h"
#include "listener.h"
#include "monitor/monitor.h"
#include "platform.h"
#include "recording/recording_writer.h"
#include "recording_slot.h"
#include "shared.h"

using tarvo::bridge::DataServerSocketPath;
using tarvo::recording::RecordingWriter;
using tarvo::recording::WriterThread;

namespace tarvo::dataserver {

namespace {

// The line is printed this often.
constexpr auto kTick = std::chrono::seconds(1);

}  // namespace

// One connection: its thread and framing, its channel table, and what the
// acceptor and the other clients weigh it by, under the server's lock.
struct DataServer::Client {
  Client(DataServer& s, int fd, unsigned long long id)
      : server(s),
        connection(fd, id, *s.shared_),
        table(id, ChannelTable::Server(*this), *s.shared_, s.options_.monitor.get()) {}

  DataServer& server;
  Connection connection;
  ChannelTable table;

  // Under the server's lock.
  size_t channelCount = 0;           // of the table, counted against the server's channels
  bool evicted = false;              // closed by the acceptor to make room
  bool gone = false;                 // the thread has ended and closed its descriptor
  const char* evictedWhy = nullptr;  // why the acceptor closed it
  std::string recordingPath;         // of the recording under way, empty without one
  Clock::time_point recordingBegan;
  TokenBucket recordings;  // recordings this connection may begin

  // The table's ChannelTable::Server and RecordingSlot::Owner.
  using Refusal = ChannelTable::Server::Refusal;
  using Reservation = ChannelTable::Server::Reservation;
  Reservation reserve(size_t count, bool record) {
    tarvo::rt::MutexLock hold(server.lock_);
    if (evicted) return {Refusal::Closing};
    // This client's old table ends with the new attach; the others' stay,
    // and all together stay within the server's channels.
    size_t others = 0;
    for (auto& other : server.clients_)
      if (other.get() != this) others += other->channelCount;
    const uint32_t most = server.options_.maxChannels;
    if (others + count > most) {
      ++server.stats_.refused;
      return {Refusal::Channels, others, most};
    }
    if (record) {
      TokenBucket all{server.recordingTokens_, server.tokensAt_};
      const bool may = tarvo::dataserver::take_recording(all, recordings, Clock::now());
      server.recordingTokens_ = all.tokens;
      server.tokensAt_ = all.at;
      if (!may) {
        ++server.stats_.refused;
        return {Refusal::Recordings, others, most};
      }
    }
    // Taken now, so that no other attach can count on them meanwhile.
    channelCount = count;
    return {};
  }

  void count_channels(size_t count) {
    tarvo::rt::MutexLock hold(server.lock_);
    channelCount = count;
    server.publish_channels();
  }

  void recording_began(const std::string& path) {
    tarvo::rt::MutexLock hold(server.lock_);
    recordingPath = path;
    recordingBegan = Clock::now();
    ++server.stats_.files;
    server.files_.push_back(path);
  }

  void recording_ended(std::unique_ptr<RecordingWriter> writer) {
    // The acceptor's thread joins it once it is done, or the server's end
    // does.
    tarvo::rt::MutexLock hold(server.lock_);
    server.retiring_.push_back(std::move(writer));
    recordingPath.clear();
  }
};

DataServer::DataServer(DataServerOptions options)
    : options_(std::move(options)),
      shared_(std::make_unique<tarvo::dataserver::Shared>(options_.log)) {
  shared_->recording.on.store(options_.record);
  shared_->limits.frameTimeoutMs = options_.frameTimeoutMs;
  shared_->limits.maxBufferedBytes = options_.maxBufferedBytes;
  shared_->place.dir = options_.recordingDir;
  shared_->place.minQueuedBytesPerRecording = options_.minQueuedBytesPerRecording;
  shared_->place.maxQueuedBytes = options_.maxQueuedBytes;
  shared_->place.backlogSeconds = options_.backlogSeconds;
  shared_->place.compress = options_.compress;
  shared_->sensorsPath = options_.sensorsPath;
}

DataServer::~DataServer() {
  stop();
  cleanup();
}

int32_t DataServer::start() {
  std::string refusal;
  socketPath_ = options_.socketPath.empty() ? DataServerSocketPath(&refusal) : options_.socketPath;
  if (socketPath_.empty() || socketPath_.size() > platform::max_socket_path()) {
    error_ = "no usable socket path: " + (refusal.empty() ? socketPath_ : refusal);
    return -1;
  }
  // Every attach would fail: better say so now, once.
  if (!platform::writable_directory(options_.recordingDir, &error_)) return -1;
  if (int rc = shared_->stop.open(); rc != 0) {
    error_ = std::string("eventfd: ") + std::strerror(-rc);
    return -1;
  }
  auto listener = std::make_unique<tarvo::dataserver::Listener>(shared_->log);
  if (listener->open(socketPath_, &error_) != 0) return -1;
  listener_ = std::move(listener);
  // A socket and a recording per client, within the open-file limit.
  maxClients_ = tarvo::dataserver::clients_within(options_.maxClients, platform::open_file_limit());
  if (!writerThread_) writerThread_ = std::make_unique<WriterThread>();
  shared_->place.thread = writerThread_.get();
  shared_->log.say("listening at %s, recording to %s (at most %u clients)", socketPath_.c_str(),
                   options_.recordingDir.c_str(), maxClients_);
  return 0;
}

void DataServer::stop() { shared_->stop.raise(); }

DataServerStats DataServer::stats() const {
  DataServerStats s;
  {
    tarvo::rt::MutexLock hold(lock_);
    s = stats_;
  }
  const tarvo::dataserver::Counters& counters = shared_->counters;
  s.calls = counters.calls.load();
  s.values = counters.values.load();
  s.refusedValues = counters.refusedValues.load();
  s.unrecordedValues = counters.unrecordedValues.load();
  s.badFrames = counters.badFrames.load();
  s.bufferedBytes = counters.bufferedBytes.load();
  s.queuedBytes = writerThread_ ? writerThread_->queued_bytes() : 0;
  return s;
}

std::vector<std::string> DataServer::files() const {
  tarvo::rt::MutexLock hold(lock_);
  return files_;
}

void DataServer::set_recording(bool on) {
  if (shared_->recording.on.exchange(on) == on) return;
  shared_->recording.changes.fetch_add(1);
  shared_->log.say(on ? "recording started" : "recording stopped");
}

bool DataServer::recording() const { return shared_->recording.on.load(); }

std::vector<RecordingStatus> DataServer::recordings() const {
  tarvo::rt::MutexLock hold(lock_);
  return recordingStatus_;
}

DiskStatus DataServer::disk() const {
  tarvo::rt::MutexLock hold(lock_);
  return disk_;
}

void DataServer::look_at_disk() {
  struct Under {
    unsigned long long client;
    std::string path;
    Clock::time_point began;
  };
  std::vector<Under> under;
  {
    tarvo::rt::MutexLock hold(lock_);
    for (auto& c : clients_)
      if (!c->recordingPath.empty())
        under.push_back({c->connection.id(), c->recordingPath, c->recordingBegan});
  }
  // The files and the disk are looked at without the lock: a slow file
  // system holds up only this thread.
  std::vector<RecordingStatus> status;
  auto now = Clock::now();
  for (const Under& u : under)
    status.push_back(tarvo::dataserver::look_at_recording(u.client, u.path, u.began, now));
  DiskStatus disk = tarvo::dataserver::look_at_disk(options_.recordingDir);
  {
    tarvo::rt::MutexLock hold(lock_);
    recordingStatus_ = std::move(status);
    disk_ = disk;
  }
  if (tarvo::dataserver::disk_too_full(disk, options_.minFreeBytes) && recording()) {
    shared_->log.say(
        "%llu MiB free on the recording disk, less than the %llu MiB kept free; every "
        "recording ends here",
        static_cast<unsigned long long>(disk.freeBytes >> 20),
        static_cast<unsigned long long>(options_.minFreeBytes >> 20));
    set_recording(false);
  }
}

void DataServer::run() {
  if (listener_ && listener_->fd() >= 0) loop();
  cleanup();
}

void DataServer::loop() {
  auto nextTick = Clock::now() + kTick;
  while (!shared_->stop.raised()) {
    auto now = Clock::now();
    bool accepting = listener_->accepting(now);
    platform::Watch watches[2];
    watches[0].fd = shared_->stop.fd();
    watches[0].input = true;
    watches[1].fd = listener_->fd();
    watches[1].input = accepting;
    auto wakeAt = accepting ? nextTick : std::min(nextTick, listener_->paused_until());
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
    int n =
        platform::wait_for(watches, timeout.count() > 0 ? static_cast<int>(timeout.count()) : 0);
    if (n < 0) {
      shared_->log.say("poll: %s", std::strerror(-n));
      break;
    }
    if (shared_->stop.raised()) break;
    if (accepting && watches[1].readable) accept_clients();
    reap();
    if (Clock::now() >= nextTick) {
      tick();
      nextTick += kTick;
      if (nextTick < Clock::now()) nextTick = Clock::now() + kTick;
    }
  }
}

void DataServer::accept_clients() {
  for (;;) {
    bool turnedAway = false;
    int fd = listener_->accept(&turnedAway);
    if (turnedAway) {
      tarvo::rt::MutexLock hold(lock_);
      ++stats_.refused;
    }
    if (fd < 0) return;
    if (admit(fd)) start_client(fd);
  }
}

bool DataServer::admit(int fd) {
  Client* evicted = nullptr;
  {
    tarvo::rt::MutexLock hold(lock_);
    std::vector<Client*> present;
    std::vector<Place> places;
    for (auto& c : clients_) {
      if (c->gone || c->evicted) continue;
      present.push_back(c.get());
      places.push_back({c->channelCount > 0, c->connection.activity()});
    }
    const Admission a =
        tarvo::dataserver::admit(places, maxClients_, Clock::now().time_since_epoch().count());
    if (!a.full) return true;
    ++stats_.refused;
    if (!a.admitted()) {
      platform::close_fd(fd);
      listener_->report_full(present.size());
      return false;
    }
    evicted = present[a.evict];
    evicted->evictedWhy = a.why;
    // Its thread sees the end of its input and ends; the lock keeps it from
    // closing its descriptor under this call.
    evicted->evicted = true;
    evicted->connection.cut();
  }
  // Its descriptor is free once its thread has ended, at once since it had
  // no channels: the newcomer may need one for its recording.
  evicted->connection.join();
  reap();
  return true;
}

void DataServer::start_client(int fd) {
  tarvo::rt::MutexLock hold(lock_);
  auto c = std::make_unique<Client>(*this, fd, nextClientId_++);
  Client* raw = c.get();
  int err = c->connection.start(
      [](void* p) {
        Client* client = static_cast<Client*>(p);
        client->server.serve_client(*client);
      },
      raw);
  if (err != 0) {
    c->connection.close();
    ++stats_.refused;
    shared_->log.say("cannot serve a new client: %s", std::strerror(err));
    return;
  }
  shared_->log.say("client %llu connected", raw->connection.id());
  clients_.push_back(std::move(c));
  ++stats_.clients;
  ++stats_.clientsServed;
}

void DataServer::reap() {
  std::vector<std::unique_ptr<Client>> gone;
  std::vector<std::unique_ptr<RecordingWriter>> done;
  {
    tarvo::rt::MutexLock hold(lock_);
    for (size_t i = clients_.size(); i-- > 0;)
      if (clients_[i]->gone) {
        gone.push_back(std::move(clients_[i]));
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    for (size_t i = retiring_.size(); i-- > 0;)
      if (retiring_[i]->finished()) {
        done.push_back(std::move(retiring_[i]));
        retiring_.erase(retiring_.begin() + static_cast<std::ptrdiff_t>(i));
      }
  }
  for (auto& c : gone) c->connection.join();
}

void DataServer::serve_client(Client& c) {
  Connection::End end = c.connection.serve(tarvo::dataserver::CallHandler(c.table));
  {
    tarvo::rt::MutexLock hold(lock_);
    if (c.evicted) {
      end.why = c.evictedWhy;
      end.announced = false;
    }
  }
  if (end.why && !end.announced)
    shared_->log.say("client %llu: %s; closing its connection", c.connection.id(), end.why);
  c.table.end();
  c.connection.release_buffer();
  tarvo::rt::MutexLock hold(lock_);
  c.connection.close();
  c.gone = true;
  --stats_.clients;
}

void DataServer::publish_channels() {
  uint32_t channels = 0;
  for (auto& c : clients_) channels += static_cast<uint32_t>(c->channelCount);
  stats_.channels = channels;
}

void DataServer::tick() {
  look_at_disk();
  DataServerStats s = stats();
  uint64_t values = shared_->counters.valuesThisSecond.exchange(0);
  uint64_t refused = shared_->counters.refusedThisSecond.exchange(0);
  if (!options_.secondLine) return;
  if (refused)
    shared_->log.say("clients %u channels %u values %llu/s total %llu refused %llu/s", s.clients,
                     s.channels, static_cast<unsigned long long>(values),
                     static_cast<unsigned long long>(s.values),
                     static_cast<unsigned long long>(refused));
  else
    shared_->log.say("clients %u channels %u values %llu/s total %llu", s.clients, s.channels,
                     static_cast<unsigned long long>(values),
                     static_cast<unsigned long long>(s.values));
}

void DataServer::cleanup() {
  // Every connection thread sees the stop, ends its recording and ends.
  stop();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<RecordingWriter>> writers;
  {
    tarvo::rt::MutexLock hold(lock_);
    clients.swap(clients_);
  }
  for (auto& c : clients) c->connection.join();
  {
    tarvo::rt::MutexLock hold(lock_);
    writers.swap(retiring_);
  }
  // The writer thread runs what is still queued: the recordings are closed
  // when this returns.
  writers.clear();
  if (writerThread_) writerThread_->drain();
  if (listener_ && listener_->close_socket()) {
    DataServerStats s = stats();
    shared_->log.say(
        "stopped: %llu clients served, %llu calls, %llu values, %llu recordings, %llu bad frames, "
        "%llu values refused",
        static_cast<unsigned long long>(s.clientsServed), static_cast<unsigned long long>(s.calls),
        static_cast<unsigned long long>(s.values), static_cast<unsigned long long>(s.files),
        static_cast<unsigned long long>(s.badFrames),
        static_cast<unsigned long long>(s.refusedValues));
  }
  // Last: while the lock is held no other server removes or replaces what
  // this one made.
  if (listener_) listener_->let_go();
}

}  // namespace tarvo::dataserver
