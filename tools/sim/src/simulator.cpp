// The simulator's event loop: two listening ports, the connections with
// their request handling, the datagram socket and the paced sample stream.
// Every libuv handle is a runtime wrapper (runtime/handles.h) owned by the
// state of one run; a closed connection is freed only once the callback
// that closed it has returned.
#include "sim/simulator.h"

#include <pthread.h>
#include <signal.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "generator.h"
#include "runtime/handles.h"

namespace tarvo::sim {

namespace {

using tarvo::link::wire::BlockKind;
using tarvo::link::wire::LinkHeader;
using tarvo::link::wire::MessageBuilder;

constexpr uint16_t kCommandPort = 1832;
constexpr uint16_t kSecondPort = 1833;
constexpr uint16_t kClientDatagramPort = 1832;
// Connections waiting to be accepted on each listening port.
constexpr int kBacklog = 16;
// Bytes of each connection's receive buffer.
constexpr std::size_t kReadBuffer = 65536;
// Payload room of a device message (4096 bytes in all).
constexpr std::size_t kDevicePayload =
    tarvo::link::wire::kMaxReceived - tarvo::link::wire::kHeaderSize;
// File data per FD block of a load.
constexpr std::size_t kLoadBlock = 1024;
// Pacing: the stream timer's period, the most messages built per tick, and
// how far behind real time the stream may fall before it leaves messages out.
constexpr uint64_t kTickMs = 1;
constexpr uint64_t kMaxMessagesPerTick = 512;
constexpr uint64_t kMaxBehindNs = 1'000'000'000;
// Bytes queued on the second connection beyond which the receiver counts as
// fallen behind: new messages are then left out, as a device's buffer overflows.
constexpr std::size_t kMaxQueuedBytes = 16u << 20;
// An ST message goes ahead of every this many sample messages.
constexpr uint32_t kStampEvery = 64;

using Impl = Simulator::Impl;

struct Conn final : tarvo::link::wire::FrameSink {
  Conn(Impl& owner, rt::Loop& loop, Connection connection)
      : tcp(loop), impl(&owner), kind(connection) {}

  rt::Tcp tcp;
  Impl* impl;
  Connection kind;
  uint32_t peer = 0;  // peer IPv4 address, network order
  uint64_t bytes_sent = 0;
  // Set when the connection closes or its sending side is being shut down;
  // nothing more is sent on it and nothing received is handled.
  bool closing = false;
  tarvo::link::wire::FrameAssembler assembler{this};
  // SAVE transfers in progress on this connection, by file id.
  struct Upload {
    std::string name;
    std::string bytes;
    int32_t result = 0;
  };
  std::map<uint16_t, Upload> uploads;

  void on_message(const LinkHeader& header, std::span<const uint8_t> payload) override;
  void on_framing_error() override;
};

struct ActiveStream {
  bool running = false;
  uint16_t id = 0;
  Conn* owner = nullptr;  // command connection that started it
  uint32_t peer = 0;
  uint32_t frequency = 0;
  uint64_t start_ns = 0;
  uint64_t messages = 0;  // built or skipped so far; the next sequence number
  uint64_t dropped = 0;   // left out by Faults::drop_messages
  std::unique_ptr<SampleGenerator> generator;
  std::vector<uint8_t> batch;
  bool broken_sent = false;  // this stream's broken frame (FramingFault::Stream) went out
};

// Everything that lives from one start() to its stop(), used on the loop
// thread only while the loop runs. The loop comes first so that it goes
// last: its destructor runs the close callbacks that free the handles.
struct Running {
  // Throws std::system_error when libuv refuses the loop or the wake-up.
  explicit Running(std::function<void()> on_wake) : wake(loop, std::move(on_wake)) {}

  rt::Loop loop;
  rt::Async wake;          // stop() asks the loop to close everything
  rt::Timer timer{loop};   // paces the stream
  rt::Timer reaper{loop};  // frees closed connections on the next turn
  rt::Tcp command_listener{loop};
  std::optional<rt::Tcp> second_listener;  // none with Faults::refuse_second
  rt::Udp datagram{loop};
  std::optional<rt::Udp> foreign;  // bound to Options::foreign_address when one is given
  std::list<Conn> conns;           // open, in order of acceptance
  std::list<Conn> closed;          // closed, until the reaper runs
  ActiveStream stream;
};

}  // namespace

struct Simulator::Impl {
  Options options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Guarded by mutex.
  SimulatorState state;
  std::map<std::string, std::string> files;
  TestMode modes[kModuleCount]{};
  Faults faults;
  bool stopping = false;

  // Set by start() and reset by stop() while no loop thread runs; the loop
  // thread's own in between.
  std::unique_ptr<Running> run;
  std::thread thread;

  void notify() { changed.notify_all(); }
  Faults current_faults() const {
    std::lock_guard lock(mutex);
    return faults;
  }
  int open(Running& r);
  void accept(rt::Tcp& listener, Connection kind, int status);
  void record(const Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload);
  void handle(Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload);
  void handle_file_open(Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload);
  void handle_file_data(Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload);
  void handle_command(Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload);
  void handle_stream(Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload);
  bool answer_faulted(Conn& conn, uint16_t id, uint16_t code);
  void send_broken_frame(Conn& conn, uint16_t id, uint16_t code);
  void send_result(Conn& conn, uint16_t id, int32_t result);
  void send(Conn& conn, const uint8_t* bytes, std::size_t count);
  void shut_down(Conn& conn);
  void close_conn(Conn& conn);
  void drop_link(Conn& conn);
  void send_forged(const uint8_t* message, std::size_t length, uint32_t copy, uint32_t copies,
                   const sockaddr_in& to);
  void start_stream(Conn& conn, uint16_t id);
  void stop_stream();
  uint64_t due_messages() const;
  uint64_t skip_behind(uint64_t due, const Conn* second);
  std::size_t build_batch(uint64_t count, const TestMode (&modes_now)[kModuleCount], bool repeat,
                          uint32_t drop_every);
  uint64_t send_datagrams(std::size_t used, bool datagrams, uint32_t flood);
  void tick();
  Conn* stream_second() const;
  void on_wake();
  void close_all();
};

// Binds both listening ports and the datagram sockets of a fresh run: 0, or
// a negative libuv error code.
int Impl::open(Running& r) {
  const auto listen_on = [this](rt::Tcp& listener, uint16_t port, Connection kind) {
    const std::optional<sockaddr_in> address = rt::ip4_address(options.address.c_str(), port);
    if (!address) return static_cast<int>(UV_EINVAL);
    int rc = listener.bind(*address);
    if (rc == 0) {
      rc = listener.listen(kBacklog,
                           [this, &listener, kind](int status) { accept(listener, kind, status); });
    }
    return rc;
  };
  int rc = listen_on(r.command_listener, kCommandPort, Connection::Command);
  if (rc == 0 && r.second_listener)
    rc = listen_on(*r.second_listener, kSecondPort, Connection::Second);
  if (rc == 0) rc = r.datagram.bind(options.address.c_str(), 0, 0);
  if (rc == 0 && r.foreign) rc = r.foreign->bind(options.foreign_address.c_str(), 0, 0);
  return rc;
}

void Impl::accept(rt::Tcp& listener, Connection kind, int status) {
  if (status < 0) return;
  Conn& conn = run->conns.emplace_back(*this, run->loop, kind);
  if (listener.accept(conn.tcp) != 0) {
    // No callback of the new handle was set up: it can go at once.
    run->conns.pop_back();
    return;
  }
  if (const std::optional<sockaddr_in> peer = conn.tcp.peer()) conn.peer = peer->sin_addr.s_addr;
  conn.tcp.set_nodelay(true);
  {
    std::lock_guard lock(mutex);
    ++state.connections;
  }
  notify();
  conn.tcp.read_start(kReadBuffer,
                      [this, c = &conn](ssize_t count, std::span<const uint8_t> bytes) {
                        if (count < 0) {
                          close_conn(*c);
                          return;
                        }
                        if (!c->closing) c->assembler.feed(bytes);
                      });
}

void Conn::on_message(const LinkHeader& header, std::span<const uint8_t> payload) {
  impl->record(*this, header, payload);
  if (kind == Connection::Command && !closing) impl->handle(*this, header, payload);
}

void Conn::on_framing_error() {
  {
    std::lock_guard lock(impl->mutex);
    ++impl->state.framing_errors;
  }
  impl->notify();
}

void Impl::record(const Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload) {
  {
    std::lock_guard lock(mutex);
    if (state.received.size() < kMaxRecorded) {
      state.received.push_back({conn.kind, header, {payload.begin(), payload.end()}});
    } else {
      ++state.unrecorded;
    }
  }
  notify();
}

void Impl::handle(Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload) {
  if (header.fixed_size > payload.size()) return;
  // A SAVE is answered after its closing block, a stream start not at all.
  const bool answered_now =
      (header.code == tarvo::link::wire::kFO && header.fixed_size >= 8 &&
       tarvo::link::wire::load_u32(payload.data() + 4) != tarvo::link::wire::kModeSave) ||
      (header.code == tarvo::link::wire::kDC && header.fixed_size >= 4);
  if (answered_now && answer_faulted(conn, header.id, header.code)) return;
  switch (header.code) {
    case tarvo::link::wire::kSC:
      handle_stream(conn, header, payload);
      break;
    case tarvo::link::wire::kFO:
      handle_file_open(conn, header, payload);
      break;
    case tarvo::link::wire::kFD:
      handle_file_data(conn, header, payload);
      break;
    case tarvo::link::wire::kDC:
      handle_command(conn, header, payload);
      break;
    default:  // DT and anything unknown: recorded only
      break;
  }
}

// Applies the answer faults; true when the answer has been dealt with.
bool Impl::answer_faulted(Conn& conn, uint16_t id, uint16_t code) {
  const Faults now = current_faults();
  uint8_t frame[tarvo::link::wire::kHeaderSize];
  if (now.silent) return true;
  if (now.framing == FramingFault::Answers) {
    send_broken_frame(conn, id, code);
    return true;
  }
  if (now.refuse) {
    MessageBuilder no(frame, id, tarvo::link::wire::kNO, 0, 0);
    send(conn, frame, no.finish());
    return true;
  }
  return false;
}

// A header whose length (7) is below the header's own size, into the
// kHeaderSize bytes at frame.
namespace {
void broken_frame(uint8_t* frame, uint16_t id, uint16_t code) {
  MessageBuilder broken({frame, tarvo::link::wire::kHeaderSize}, id, code, 0, 0);
  broken.finish();
  tarvo::link::wire::store_u16(frame, 7);
}
}  // namespace

void Impl::send_broken_frame(Conn& conn, uint16_t id, uint16_t code) {
  uint8_t frame[tarvo::link::wire::kHeaderSize];
  broken_frame(frame, id, code);
  send(conn, frame, sizeof frame);
}

void Impl::send_result(Conn& conn, uint16_t id, int32_t result) {
  uint8_t frame[tarvo::link::wire::kHeaderSize + 8];
  MessageBuilder fr(frame, id, tarvo::link::wire::kFR, 8, 8);
  fr.put_u32(4, static_cast<uint32_t>(result));
  send(conn, frame, fr.finish());
}

void Impl::handle_file_open(Conn& conn, const LinkHeader& header,
                            std::span<const uint8_t> payload) {
  if (header.fixed_size < 8) return;
  const auto name_block = tarvo::link::wire::ref_block(payload, 0, BlockKind::Text);
  const uint32_t mode = tarvo::link::wire::load_u32(payload.data() + 4);
  if (!name_block) {
    send_result(conn, header.id, kFileInvalid);
    return;
  }
  const std::string name(
      reinterpret_cast<const char*>(name_block->data()),
      strnlen(reinterpret_cast<const char*>(name_block->data()), name_block->size()));
  if (mode == tarvo::link::wire::kModeSave) {
    conn.uploads[header.id] = Conn::Upload{name, {}, 0};
    return;
  }
  std::optional<std::string> bytes;
  bool removed = false;
  {
    std::lock_guard lock(mutex);
    const auto it = files.find(name);
    if (it != files.end()) {
      if (mode == tarvo::link::wire::kModeLoad) bytes = it->second;
      if (mode == tarvo::link::wire::kModeDelete) {
        files.erase(it);
        removed = true;
      }
    }
  }
  if (mode == tarvo::link::wire::kModeDelete) {
    send_result(conn, header.id, removed ? 0 : kFileMissing);
    return;
  }
  if (mode != tarvo::link::wire::kModeLoad) {
    send_result(conn, header.id, kFileInvalid);
    return;
  }
  if (!bytes) {
    send_result(conn, header.id, kFileMissing);
    return;
  }
  uint8_t frame[tarvo::link::wire::kHeaderSize + 8 + kLoadBlock];
  for (std::size_t position = 0; position < bytes->size(); position += kLoadBlock) {
    const std::size_t count = std::min(kLoadBlock, bytes->size() - position);
    MessageBuilder fd(frame, header.id, tarvo::link::wire::kFD, 8, kDevicePayload);
    fd.put_u32(0, static_cast<uint32_t>(position));
    fd.append_block(4, bytes->data() + position, count, BlockKind::Data);
    send(conn, frame, fd.finish());
    if (current_faults().drop_in_transfer) {
      drop_link(conn);
      return;
    }
  }
  send_result(conn, header.id, 0);
}

void Impl::handle_file_data(Conn& conn, const LinkHeader& header,
                            std::span<const uint8_t> payload) {
  if (header.fixed_size < 8) return;
  const auto it = conn.uploads.find(header.id);
  if (it == conn.uploads.end()) return;
  if (current_faults().drop_in_transfer) {
    drop_link(conn);
    return;
  }
  Conn::Upload& upload = it->second;
  const uint32_t position = tarvo::link::wire::load_u32(payload.data());
  const uint16_t raw_size = tarvo::link::wire::load_u16(payload.data() + 6);
  if (raw_size != 0) {
    const auto block = tarvo::link::wire::ref_block(payload, 4, BlockKind::Data);
    if (!block || position != upload.bytes.size()) {
      upload.result = kFileInvalid;
    } else if (upload.bytes.size() + block->size() > kMaxFileSize) {
      upload.result = kFileTooLarge;
    } else if (upload.result == 0) {
      upload.bytes.append(reinterpret_cast<const char*>(block->data()), block->size());
    }
    return;
  }
  // The closing block: its position is the total sent.
  int32_t result = upload.result;
  if (result == 0 && position != upload.bytes.size()) result = kFileInvalid;
  Conn::Upload done = std::move(upload);
  conn.uploads.erase(it);
  if (answer_faulted(conn, header.id, tarvo::link::wire::kFR)) return;
  if (result == 0) {
    std::lock_guard lock(mutex);
    files[done.name] = std::move(done.bytes);
  }
  notify();
  send_result(conn, header.id, result);
}

void Impl::handle_command(Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload) {
  if (header.fixed_size < 4) return;
  std::string reply;
  const auto text = tarvo::link::wire::ref_block(payload, 0, BlockKind::Text);
  if (!text) {
    reply = "error: no command text";
  } else {
    std::lock_guard lock(mutex);
    reply =
        sim::handle_command({reinterpret_cast<const char*>(text->data()), text->size() - 1}, modes);
  }
  notify();
  uint8_t frame[tarvo::link::wire::kMaxReceived];
  MessageBuilder dc(frame, header.id, tarvo::link::wire::kDC, 4, kDevicePayload);
  dc.append_block(0, reply.data(), reply.size(), BlockKind::Text);
  send(conn, frame, dc.finish());
}

void Impl::handle_stream(Conn& conn, const LinkHeader& header, std::span<const uint8_t> payload) {
  if (header.fixed_size < 4) return;
  const uint32_t on = tarvo::link::wire::load_u32(payload.data());
  if (current_faults().refuse) {
    answer_faulted(conn, header.id, tarvo::link::wire::kSC);
    return;
  }
  stop_stream();
  if (on == 1) start_stream(conn, header.id);
}

void Impl::send(Conn& conn, const uint8_t* bytes, std::size_t count) {
  if (conn.closing || count == 0) return;
  const uint64_t limit = current_faults().drop_after_bytes;
  bool drop = false;
  if (limit != 0 && conn.bytes_sent + count >= limit) {
    // A limit set while running may lie behind what was sent already.
    count = conn.bytes_sent >= limit ? 0 : static_cast<std::size_t>(limit - conn.bytes_sent);
    drop = true;
  }
  conn.bytes_sent += count;
  // A write that libuv refuses is lost, as the bytes of a failing connection are.
  if (count > 0) conn.tcp.write(rt::Outgoing::copy_of({bytes, count}));
  if (drop) shut_down(conn);
}

// Lets the bytes written so far go out, then closes the connection.
void Impl::shut_down(Conn& conn) {
  conn.closing = true;
  const int rc = conn.tcp.shutdown([this, c = &conn](int status) {
    // UV_ECANCELED: the connection closed first and may be gone already.
    if (status != UV_ECANCELED) close_conn(*c);
  });
  if (rc != 0) {
    conn.closing = false;
    close_conn(conn);
  }
}

void Impl::close_conn(Conn& conn) {
  if (!conn.tcp.is_open()) return;
  conn.closing = true;
  if (run->stream.owner == &conn) stop_stream();
  conn.tcp.close();
  // The connection may be inside its own callback (a read that ends the
  // link): the reaper frees it once that has returned.
  const auto it = std::find_if(run->conns.begin(), run->conns.end(),
                               [&](const Conn& c) { return &c == &conn; });
  run->closed.splice(run->closed.end(), run->conns, it);
  run->reaper.start(0, 0, [r = run.get()] { r->closed.clear(); });
}

// The device goes away mid-conversation: every connection of this client
// closes at once, without a word.
void Impl::drop_link(Conn& conn) {
  const uint32_t peer = conn.peer;
  std::vector<Conn*> link;
  for (Conn& other : run->conns) {
    if (other.peer == peer) link.push_back(&other);
  }
  for (Conn* other : link) close_conn(*other);
  {
    std::lock_guard lock(mutex);
    ++state.drops;
  }
  notify();
}

Conn* Impl::stream_second() const {
  // The latest second connection from the stream's peer.
  for (auto it = run->conns.rbegin(); it != run->conns.rend(); ++it) {
    if (it->kind == Connection::Second && it->peer == run->stream.peer && !it->closing) return &*it;
  }
  return nullptr;
}

void Impl::start_stream(Conn& conn, uint16_t id) {
  std::string conf;
  {
    std::lock_guard lock(mutex);
    const auto it = files.find("conf.xml");
    if (it != files.end()) conf = it->second;
  }
  const Faults now = current_faults();
  const FramingFault framing = now.framing;
  StreamSettings settings = stream_settings(conf);
  ActiveStream& stream = run->stream;
  stream.running = true;
  stream.id = id;
  stream.owner = &conn;
  stream.peer = conn.peer;
  stream.frequency = settings.frequency;
  stream.messages = 0;
  stream.dropped = 0;
  stream.start_ns = rt::Loop::hrtime();
  const auto channels = static_cast<uint32_t>(settings.channels.size());
  stream.generator = std::make_unique<SampleGenerator>(
      options.format, std::move(settings.channels), stream.frequency,
      stream_message_values(options.format, now.samples_per_message));
  {
    std::lock_guard lock(mutex);
    state.stream = StreamStats{
        state.stream.starts + 1, true, id, channels, stream.frequency, 0, 0, 0, 0, 0, 0};
  }
  notify();
  stream.broken_sent = false;
  if (framing == FramingFault::Stream && options.route != StreamRoute::Datagram) {
    if (Conn* second = stream_second()) send_broken_frame(*second, id, tarvo::link::wire::kI4);
    stream.broken_sent = true;
  }
  run->timer.start(0, kTickMs, [this] { tick(); });
}

void Impl::stop_stream() {
  ActiveStream& stream = run->stream;
  if (!stream.running) return;
  run->timer.stop();
  stream.running = false;
  stream.owner = nullptr;
  stream.generator.reset();
  {
    std::lock_guard lock(mutex);
    state.stream.running = false;
  }
  notify();
}

// Sample messages due by now since the stream started, built or skipped.
uint64_t Impl::due_messages() const {
  const ActiveStream& stream = run->stream;
  const SampleGenerator& generator = *stream.generator;
  const uint64_t elapsed = rt::Loop::hrtime() - stream.start_ns;
  const auto due_frames = static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) *
                                                stream.frequency / 1'000'000'000u);
  return due_frames * generator.channel_count() / generator.per_message();
}

// Leaves out what the stream cannot catch up on: all that is due while the
// second connection's queue is full, else what lies beyond kMaxBehindNs (at
// least kMaxMessagesPerTick messages) behind real time. Returns the count.
uint64_t Impl::skip_behind(uint64_t due, const Conn* second) {
  ActiveStream& stream = run->stream;
  SampleGenerator& generator = *stream.generator;
  const uint64_t behind_limit = std::max<uint64_t>(
      kMaxMessagesPerTick,
      static_cast<uint64_t>(static_cast<unsigned __int128>(kMaxBehindNs) * stream.frequency *
                            generator.channel_count() / generator.per_message() / 1'000'000'000u));
  uint64_t skip = 0;
  if (due - stream.messages > behind_limit) skip = due - stream.messages - behind_limit;
  if (second && second->tcp.write_queue_size() > kMaxQueuedBytes) skip = due - stream.messages;
  if (skip > 0) {
    generator.skip(skip);
    stream.messages += skip;
  }
  return skip;
}

// Builds the next count sample messages into the stream's batch, an ST ahead
// of every kStampEvery-th, each twice with repeat, every drop_every-th left
// out (when drop_every is above 1). Returns the bytes used.
std::size_t Impl::build_batch(uint64_t count, const TestMode (&modes_now)[kModuleCount],
                              bool repeat, uint32_t drop_every) {
  ActiveStream& stream = run->stream;
  SampleGenerator& generator = *stream.generator;
  const std::size_t message_size = generator.message_size();
  const std::size_t stamp_size = tarvo::link::wire::kHeaderSize + 8;
  stream.batch.resize(count * (2 * message_size + stamp_size));
  std::size_t used = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const auto sequence = static_cast<uint32_t>(stream.messages);
    if (sequence % kStampEvery == 0) {
      MessageBuilder st({stream.batch.data() + used, stamp_size}, stream.id, tarvo::link::wire::kST,
                        8, 8);
      st.put_u64(0, generator.frame());
      used += st.finish();
    }
    const std::size_t length =
        generator.build({stream.batch.data() + used, message_size}, stream.id, sequence, modes_now);
    ++stream.messages;
    if (drop_every > 1 && sequence % drop_every == drop_every - 1) {
      // Built, so the signal moves on, and overwritten by the next.
      ++stream.dropped;
      continue;
    }
    if (repeat)
      std::memcpy(stream.batch.data() + used + length, stream.batch.data() + used, length);
    used += repeat ? 2 * length : length;
  }
  return used;
}

// Sends the batch's messages as datagrams to the stream's peer, and flood
// forged copies of every sample message among them. Returns the forged count.
uint64_t Impl::send_datagrams(std::size_t used, bool datagrams, uint32_t flood) {
  const ActiveStream& stream = run->stream;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kClientDatagramPort);
  to.sin_addr.s_addr = stream.peer;
  uint64_t forged = 0;
  for (std::size_t at = 0; at < used && (datagrams || flood > 0);) {
    const std::size_t length = tarvo::link::wire::load_u16(stream.batch.data() + at);
    // A datagram that finds no room is lost, as on a real network.
    if (datagrams) run->datagram.try_send({stream.batch.data() + at, length}, to);
    if (flood > 0 &&
        tarvo::link::wire::load_u16(stream.batch.data() + at + 4) != tarvo::link::wire::kST) {
      for (uint32_t i = 0; i < flood; ++i)
        send_forged(stream.batch.data() + at, length, i, flood, to);
      forged += flood;
    }
    at += length;
  }
  return forged;
}

void Impl::tick() {
  ActiveStream& stream = run->stream;
  if (!stream.running || stream.frequency == 0 || stream.generator->channel_count() == 0) return;
  const uint64_t due = due_messages();
  if (due <= stream.messages) return;

  if (current_faults().mute_stream) {
    // Due messages go unsent; when the fault ends the stream goes on where
    // real time is, with a gap in its sequence numbers.
    const uint64_t muted = due - stream.messages;
    stream.generator->skip(muted);
    stream.messages = due;
    {
      std::lock_guard lock(mutex);
      state.stream.muted += muted;
    }
    notify();
    return;
  }
  Conn* second = options.route == StreamRoute::Datagram ? nullptr : stream_second();
  // The framing fault set while the stream runs breaks it at once, in the
  // same write as this tick's messages: the receiver gets the broken header
  // with sample messages behind it in one read, as a device that lost its
  // framing would send them.
  const bool break_now =
      !stream.broken_sent && second && current_faults().framing == FramingFault::Stream;
  const bool datagrams = options.route != StreamRoute::Second;
  const uint64_t skip = skip_behind(due, second);
  const uint64_t count = std::min(due - stream.messages, kMaxMessagesPerTick);

  TestMode modes_now[kModuleCount];
  bool repeat;
  uint32_t drop_every;
  uint32_t flood;
  {
    std::lock_guard lock(mutex);
    std::copy(std::begin(modes), std::end(modes), modes_now);
    repeat = faults.repeat_samples;
    drop_every = faults.drop_messages;
    flood = run->foreign ? faults.foreign_flood : 0;
  }
  const std::size_t used = build_batch(count, modes_now, repeat, drop_every);
  if (break_now) {
    std::vector<uint8_t> bytes(tarvo::link::wire::kHeaderSize);
    broken_frame(bytes.data(), stream.id, tarvo::link::wire::kI4);
    bytes.insert(bytes.end(), stream.batch.begin(),
                 stream.batch.begin() + static_cast<std::ptrdiff_t>(used));
    send(*second, bytes.data(), bytes.size());
    stream.broken_sent = true;
  } else if (second) {
    send(*second, stream.batch.data(), used);
  }
  const uint64_t forged = send_datagrams(used, datagrams, flood);
  {
    std::lock_guard lock(mutex);
    state.stream.forged += forged;
    state.stream.skipped += skip;
    state.stream.dropped = stream.dropped;
    state.stream.messages =
        stream.messages - state.stream.skipped - state.stream.muted - state.stream.dropped;
    state.stream.values = state.stream.messages * stream.generator->per_message();
  }
  notify();
}

// Forged copy number copy of copies of a sample message, from the foreign
// address: a sequence number of its own (top bit set, which genuine ones
// reach only after 2^31 messages) and every sample bit inverted, so that any
// value of it that got through would show.
void Impl::send_forged(const uint8_t* message, std::size_t length, uint32_t copy, uint32_t copies,
                       const sockaddr_in& to) {
  std::vector<uint8_t> forged(message, message + length);
  const uint32_t sequence =
      tarvo::link::wire::load_u32(forged.data() + tarvo::link::wire::kHeaderSize);
  tarvo::link::wire::store_u32(forged.data() + tarvo::link::wire::kHeaderSize,
                               0x80000000u | (sequence * copies + copy));
  for (std::size_t i = tarvo::link::wire::kHeaderSize + 8; i < forged.size(); ++i)
    forged[i] ^= 0xFF;
  run->foreign->try_send(forged, to);
}

void Impl::on_wake() {
  bool stop;
  {
    std::lock_guard lock(mutex);
    stop = stopping;
  }
  if (stop) close_all();
}

// Closes every handle of the run; the loop then ends.
void Impl::close_all() {
  stop_stream();
  std::vector<Conn*> open;
  for (Conn& conn : run->conns) open.push_back(&conn);
  for (Conn* conn : open) close_conn(*conn);
  run->command_listener.close();
  if (run->second_listener) run->second_listener->close();
  run->datagram.close();
  if (run->foreign) run->foreign->close();
  run->timer.close();
  run->reaper.close();
  run->wake.close();
}

Simulator::Simulator(Options options) : options_(std::move(options)), impl_(new Impl) {
  impl_->options = options_;
  impl_->faults = options_.faults;
  impl_->files["conf.xml"] = options_.conf.empty() ? default_conf() : options_.conf;
}

Simulator::~Simulator() { stop(); }

int Simulator::start() {
  Impl& impl = *impl_;
  if (impl.run) return UV_EALREADY;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = false;
  }
  try {
    impl.run = std::make_unique<Running>([&impl] { impl.on_wake(); });
  } catch (const std::system_error& e) {
    return -e.code().value();  // libuv refused the loop or its wake-up
  }
  Running& run = *impl.run;
  if (!options_.faults.refuse_second) run.second_listener.emplace(run.loop);
  if (!options_.foreign_address.empty()) run.foreign.emplace(run.loop);
  if (const int rc = impl.open(run); rc != 0) {
    impl.run.reset();  // closes every handle and runs the loop until they are gone
    return rc;
  }
  {
    std::lock_guard lock(impl.mutex);
    ++impl.state.starts;
  }
  impl.notify();
  impl.thread = std::thread([&run] {
    // A write to a connection whose client has gone must fail with EPIPE,
    // not end the process. Only this thread writes to the connections, and
    // the signal of a failed write goes to the thread that wrote.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    run.loop.run();
  });
  return 0;
}

void Simulator::stop() {
  Impl& impl = *impl_;
  if (!impl.run) return;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
  }
  impl.run->wake.send();
  impl.thread.join();
  impl.run.reset();
}

int Simulator::restart() {
  stop();
  return start();
}

SimulatorState Simulator::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

bool Simulator::wait(const std::function<bool(const SimulatorState&)>& condition,
                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->state); });
}

void Simulator::set_faults(const Faults& faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults = faults;
}

void Simulator::set_test_mode(int module, TestMode mode) {
  std::lock_guard lock(impl_->mutex);
  if (module < 0) {
    for (TestMode& m : impl_->modes) m = mode;
  } else if (module < static_cast<int>(kModuleCount)) {
    impl_->modes[module] = mode;
  }
}

TestMode Simulator::test_mode(int module) const {
  std::lock_guard lock(impl_->mutex);
  return module >= 0 && module < static_cast<int>(kModuleCount) ? impl_->modes[module]
                                                                : TestMode::Off;
}

std::optional<std::string> Simulator::file(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->files.find(name);
  if (it == impl_->files.end()) return std::nullopt;
  return it->second;
}

void Simulator::put_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[name] = std::move(bytes);
}

}  // namespace tarvo::sim
