// The simulator's event loop: two listening ports, the connections with
// their request handling, the datagram socket and the paced sample stream.
#include "sim/simulator.h"

#include <uv.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "generator.h"

namespace tarvo::sim {

namespace {

using linkwire::BlockKind;
using linkwire::LinkHeader;
using linkwire::MessageBuilder;

constexpr uint16_t kCommandPort = 1832;
constexpr uint16_t kSecondPort = 1833;
constexpr uint16_t kClientDatagramPort = 1832;
// Payload room of a device message (4096 bytes in all).
constexpr std::size_t kDevicePayload = linkwire::kMaxReceived - linkwire::kHeaderSize;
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

struct Conn final : linkwire::FrameSink {
  uv_tcp_t handle{};
  Impl* impl = nullptr;
  Connection kind = Connection::Command;
  uint32_t peer = 0;  // peer IPv4 address, network order
  uint64_t bytes_sent = 0;
  bool closing = false;
  linkwire::FrameAssembler assembler{this};
  // SAVE transfers in progress on this connection, by file id.
  struct Upload {
    std::string name;
    std::string bytes;
    int32_t result = 0;
  };
  std::map<uint16_t, Upload> uploads;
  alignas(8) char read_buffer[65536];

  void on_message(const LinkHeader& header, std::span<const uint8_t> payload) override;
  void on_framing_error() override;
};

struct WriteReq {
  uv_write_t req{};
  std::vector<uint8_t> bytes;
};

struct ActiveStream {
  bool running = false;
  uint16_t id = 0;
  Conn* owner = nullptr;  // command connection that started it
  uint32_t peer = 0;
  uint32_t frequency = 0;
  uint64_t start_ns = 0;
  uint64_t messages = 0;  // built or skipped so far; the next sequence number
  std::unique_ptr<SampleGenerator> generator;
  std::vector<uint8_t> batch;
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

  // Loop thread only (after start).
  uv_loop_t loop{};
  uv_async_t wake{};
  uv_tcp_t command_listener{};
  uv_tcp_t second_listener{};
  uv_udp_t datagram{};
  uv_udp_t foreign{};  // bound to options.foreign_address when one is given
  uv_timer_t timer{};
  bool second_listening = false;
  bool foreign_open = false;
  std::list<Conn*> conns;
  ActiveStream stream;
  std::thread thread;
  bool started = false;

  void notify() { changed.notify_all(); }
  Faults current_faults() const {
    std::lock_guard lock(mutex);
    return faults;
  }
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
  void close_conn(Conn& conn);
  void drop_link(Conn& conn);
  void send_forged(const uint8_t* message, std::size_t length, uint32_t copy, uint32_t copies,
                   const sockaddr_in& to);
  void start_stream(Conn& conn, uint16_t id);
  void stop_stream();
  void tick();
  Conn* stream_second() const;
  void close_all();
};

namespace {

void on_write(uv_write_t* req, int) { delete static_cast<WriteReq*>(req->data); }

void on_shutdown(uv_shutdown_t* req, int) {
  auto* conn = static_cast<Conn*>(req->handle->data);
  delete req;
  conn->impl->close_conn(*conn);
}

void on_conn_closed(uv_handle_t* handle) { delete static_cast<Conn*>(handle->data); }

void on_alloc(uv_handle_t* handle, std::size_t, uv_buf_t* buf) {
  auto* conn = static_cast<Conn*>(handle->data);
  *buf = uv_buf_init(conn->read_buffer, sizeof conn->read_buffer);
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* conn = static_cast<Conn*>(stream->data);
  if (nread < 0) {
    conn->impl->close_conn(*conn);
    return;
  }
  if (nread > 0 && !conn->closing) {
    conn->assembler.feed({reinterpret_cast<const uint8_t*>(buf->base),
                          static_cast<std::size_t>(nread)});
  }
}

template <Connection kind>
void on_connection(uv_stream_t* server, int status) {
  auto* impl = static_cast<Impl*>(server->data);
  if (status < 0) return;
  auto* conn = new Conn;
  conn->impl = impl;
  conn->kind = kind;
  uv_tcp_init(&impl->loop, &conn->handle);
  conn->handle.data = conn;
  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&conn->handle)) != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&conn->handle), on_conn_closed);
    return;
  }
  sockaddr_storage peer{};
  int length = sizeof peer;
  if (uv_tcp_getpeername(&conn->handle, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
      peer.ss_family == AF_INET) {
    conn->peer = reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr;
  }
  uv_tcp_nodelay(&conn->handle, 1);
  impl->conns.push_back(conn);
  {
    std::lock_guard lock(impl->mutex);
    ++impl->state.connections;
  }
  impl->notify();
  uv_read_start(reinterpret_cast<uv_stream_t*>(&conn->handle), on_alloc, on_read);
}

int listen_on(Impl& impl, uv_tcp_t& listener, uint16_t port, uv_connection_cb callback) {
  sockaddr_in address{};
  int rc = uv_ip4_addr(impl.options.address.c_str(), port, &address);
  if (rc != 0) return rc;
  rc = uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&address), 0);
  if (rc == 0) rc = uv_listen(reinterpret_cast<uv_stream_t*>(&listener), 16, callback);
  return rc;
}

}  // namespace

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
      (header.code == linkwire::kFO && header.fixed_size >= 8 &&
       linkwire::load_u32(payload.data() + 4) != linkwire::kModeSave) ||
      (header.code == linkwire::kDC && header.fixed_size >= 4);
  if (answered_now && answer_faulted(conn, header.id, header.code)) return;
  switch (header.code) {
    case linkwire::kSC:
      handle_stream(conn, header, payload);
      break;
    case linkwire::kFO:
      handle_file_open(conn, header, payload);
      break;
    case linkwire::kFD:
      handle_file_data(conn, header, payload);
      break;
    case linkwire::kDC:
      handle_command(conn, header, payload);
      break;
    default:  // DT and anything unknown: recorded only
      break;
  }
}

// Applies the answer faults; true when the answer has been dealt with.
bool Impl::answer_faulted(Conn& conn, uint16_t id, uint16_t code) {
  const Faults now = current_faults();
  uint8_t frame[linkwire::kHeaderSize];
  if (now.silent) return true;
  if (now.framing == FramingFault::Answers) {
    send_broken_frame(conn, id, code);
    return true;
  }
  if (now.refuse) {
    MessageBuilder no(frame, id, linkwire::kNO, 0, 0);
    send(conn, frame, no.finish());
    return true;
  }
  return false;
}

// A header whose length (7) is below the header's own size.
void Impl::send_broken_frame(Conn& conn, uint16_t id, uint16_t code) {
  uint8_t frame[linkwire::kHeaderSize];
  MessageBuilder broken(frame, id, code, 0, 0);
  broken.finish();
  linkwire::store_u16(frame, 7);
  send(conn, frame, sizeof frame);
}

void Impl::send_result(Conn& conn, uint16_t id, int32_t result) {
  uint8_t frame[linkwire::kHeaderSize + 8];
  MessageBuilder fr(frame, id, linkwire::kFR, 8, 8);
  fr.put_u32(4, static_cast<uint32_t>(result));
  send(conn, frame, fr.finish());
}

void Impl::handle_file_open(Conn& conn, const LinkHeader& header,
                            std::span<const uint8_t> payload) {
  if (header.fixed_size < 8) return;
  const auto name_block = linkwire::ref_block(payload, 0, BlockKind::Text);
  const uint32_t mode = linkwire::load_u32(payload.data() + 4);
  if (!name_block) {
    send_result(conn, header.id, kFileInvalid);
    return;
  }
  const std::string name(reinterpret_cast<const char*>(name_block->data()),
                         strnlen(reinterpret_cast<const char*>(name_block->data()),
                                 name_block->size()));
  if (mode == linkwire::kModeSave) {
    conn.uploads[header.id] = Conn::Upload{name, {}, 0};
    return;
  }
  std::optional<std::string> bytes;
  bool removed = false;
  {
    std::lock_guard lock(mutex);
    const auto it = files.find(name);
    if (it != files.end()) {
      if (mode == linkwire::kModeLoad) bytes = it->second;
      if (mode == linkwire::kModeDelete) {
        files.erase(it);
        removed = true;
      }
    }
  }
  if (mode == linkwire::kModeDelete) {
    send_result(conn, header.id, removed ? 0 : kFileMissing);
    return;
  }
  if (mode != linkwire::kModeLoad) {
    send_result(conn, header.id, kFileInvalid);
    return;
  }
  if (!bytes) {
    send_result(conn, header.id, kFileMissing);
    return;
  }
  uint8_t frame[linkwire::kHeaderSize + 8 + kLoadBlock];
  for (std::size_t position = 0; position < bytes->size(); position += kLoadBlock) {
    const std::size_t count = std::min(kLoadBlock, bytes->size() - position);
    MessageBuilder fd(frame, header.id, linkwire::kFD, 8, kDevicePayload);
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
  const uint32_t position = linkwire::load_u32(payload.data());
  const uint16_t raw_size = linkwire::load_u16(payload.data() + 6);
  if (raw_size != 0) {
    const auto block = linkwire::ref_block(payload, 4, BlockKind::Data);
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
  if (answer_faulted(conn, header.id, linkwire::kFR)) return;
  if (result == 0) {
    std::lock_guard lock(mutex);
    files[done.name] = std::move(done.bytes);
  }
  notify();
  send_result(conn, header.id, result);
}

void Impl::handle_command(Conn& conn, const LinkHeader& header,
                          std::span<const uint8_t> payload) {
  if (header.fixed_size < 4) return;
  std::string reply;
  const auto text = linkwire::ref_block(payload, 0, BlockKind::Text);
  if (!text) {
    reply = "error: no command text";
  } else {
    std::lock_guard lock(mutex);
    reply = sim::handle_command({reinterpret_cast<const char*>(text->data()), text->size() - 1},
                                modes);
  }
  notify();
  uint8_t frame[linkwire::kMaxReceived];
  MessageBuilder dc(frame, header.id, linkwire::kDC, 4, kDevicePayload);
  dc.append_block(0, reply.data(), reply.size(), BlockKind::Text);
  send(conn, frame, dc.finish());
}

void Impl::handle_stream(Conn& conn, const LinkHeader& header,
                         std::span<const uint8_t> payload) {
  if (header.fixed_size < 4) return;
  const uint32_t on = linkwire::load_u32(payload.data());
  if (current_faults().refuse) {
    answer_faulted(conn, header.id, linkwire::kSC);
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
    count = static_cast<std::size_t>(limit - conn.bytes_sent);
    drop = true;
  }
  conn.bytes_sent += count;
  if (count > 0) {
    auto* write = new WriteReq;
    write->req.data = write;
    write->bytes.assign(bytes, bytes + count);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(write->bytes.data()),
                               static_cast<unsigned>(count));
    if (uv_write(&write->req, reinterpret_cast<uv_stream_t*>(&conn.handle), &buf, 1, on_write) !=
        0) {
      delete write;
    }
  }
  if (drop) {
    // Let the bytes written so far go out, then close.
    conn.closing = true;
    auto* shutdown = new uv_shutdown_t;
    if (uv_shutdown(shutdown, reinterpret_cast<uv_stream_t*>(&conn.handle), on_shutdown) != 0) {
      delete shutdown;
      conn.closing = false;
      close_conn(conn);
    }
  }
}

void Impl::close_conn(Conn& conn) {
  auto* handle = reinterpret_cast<uv_handle_t*>(&conn.handle);
  if (uv_is_closing(handle)) return;
  conn.closing = true;
  if (stream.owner == &conn) stop_stream();
  conns.remove(&conn);
  uv_close(handle, on_conn_closed);
}

// The device goes away mid-conversation: every connection of this client
// closes at once, without a word.
void Impl::drop_link(Conn& conn) {
  const uint32_t peer = conn.peer;
  for (Conn* other : std::list<Conn*>(conns)) {
    if (other->peer == peer) close_conn(*other);
  }
  {
    std::lock_guard lock(mutex);
    ++state.drops;
  }
  notify();
}

Conn* Impl::stream_second() const {
  // The latest second connection from the stream's peer.
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    if ((*it)->kind == Connection::Second && (*it)->peer == stream.peer && !(*it)->closing) {
      return *it;
    }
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
  stream.running = true;
  stream.id = id;
  stream.owner = &conn;
  stream.peer = conn.peer;
  stream.frequency = settings.frequency;
  stream.messages = 0;
  stream.start_ns = uv_hrtime();
  const auto channels = static_cast<uint32_t>(settings.channels.size());
  stream.generator = std::make_unique<SampleGenerator>(
      options.format, std::move(settings.channels),
      stream_message_values(options.format, now.samples_per_message));
  {
    std::lock_guard lock(mutex);
    state.stream = StreamStats{state.stream.starts + 1, true, id, channels, stream.frequency,
                               0, 0, 0, 0};
  }
  notify();
  if (framing == FramingFault::Stream && options.route != StreamRoute::Datagram) {
    if (Conn* second = stream_second()) send_broken_frame(*second, id, linkwire::kI4);
  }
  uv_timer_start(&timer, [](uv_timer_t* t) { static_cast<Impl*>(t->data)->tick(); }, 0, kTickMs);
}

void Impl::stop_stream() {
  if (!stream.running) return;
  uv_timer_stop(&timer);
  stream.running = false;
  stream.owner = nullptr;
  stream.generator.reset();
  {
    std::lock_guard lock(mutex);
    state.stream.running = false;
  }
  notify();
}

void Impl::tick() {
  if (!stream.running || stream.frequency == 0 || stream.generator->channel_count() == 0) return;
  SampleGenerator& generator = *stream.generator;
  const uint64_t per_message = generator.per_message();
  const uint64_t elapsed = uv_hrtime() - stream.start_ns;
  const auto due_frames = static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) *
                                                stream.frequency / 1'000'000'000u);
  const uint64_t due = due_frames * generator.channel_count() / per_message;
  if (due <= stream.messages) return;

  Conn* second = options.route == StreamRoute::Datagram ? nullptr : stream_second();
  const bool datagrams = options.route != StreamRoute::Second;
  const uint64_t behind_limit = std::max<uint64_t>(
      kMaxMessagesPerTick, static_cast<uint64_t>(static_cast<unsigned __int128>(kMaxBehindNs) *
                                                 stream.frequency * generator.channel_count() /
                                                 per_message / 1'000'000'000u));
  uint64_t skip = 0;
  if (due - stream.messages > behind_limit) skip = due - stream.messages - behind_limit;
  if (second && uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&second->handle)) >
                    kMaxQueuedBytes) {
    skip = due - stream.messages;
  }
  if (skip > 0) {
    generator.skip(skip);
    stream.messages += skip;
  }
  const uint64_t count = std::min(due - stream.messages, kMaxMessagesPerTick);

  TestMode modes[kModuleCount];
  bool repeat;
  uint32_t flood;
  {
    std::lock_guard lock(mutex);
    std::copy(std::begin(this->modes), std::end(this->modes), modes);
    repeat = faults.repeat_samples;
    flood = foreign_open ? faults.foreign_flood : 0;
  }
  const std::size_t message_size = generator.message_size();
  const std::size_t stamp_size = linkwire::kHeaderSize + 8;
  stream.batch.resize(count * (2 * message_size + stamp_size));
  std::size_t used = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const auto sequence = static_cast<uint32_t>(stream.messages);
    if (sequence % kStampEvery == 0) {
      MessageBuilder st({stream.batch.data() + used, stamp_size}, stream.id, linkwire::kST, 8, 8);
      st.put_u64(0, generator.frame());
      used += st.finish();
    }
    const std::size_t length =
        generator.build({stream.batch.data() + used, message_size}, stream.id, sequence, modes);
    if (repeat) std::memcpy(stream.batch.data() + used + length, stream.batch.data() + used, length);
    used += repeat ? 2 * length : length;
    ++stream.messages;
  }
  if (second) send(*second, stream.batch.data(), used);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kClientDatagramPort);
  to.sin_addr.s_addr = stream.peer;
  uint64_t forged = 0;
  for (std::size_t at = 0; at < used && (datagrams || flood > 0);) {
    const std::size_t length = linkwire::load_u16(stream.batch.data() + at);
    if (datagrams) {
      uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(stream.batch.data() + at),
                                 static_cast<unsigned>(length));
      // A datagram that finds no room is lost, as on a real network.
      uv_udp_try_send(&datagram, &buf, 1, reinterpret_cast<const sockaddr*>(&to));
    }
    if (flood > 0 && linkwire::load_u16(stream.batch.data() + at + 4) != linkwire::kST) {
      for (uint32_t i = 0; i < flood; ++i) send_forged(stream.batch.data() + at, length, i, flood, to);
      forged += flood;
    }
    at += length;
  }
  {
    std::lock_guard lock(mutex);
    state.stream.forged += forged;
    state.stream.skipped += skip;
    state.stream.messages = stream.messages - state.stream.skipped;
    state.stream.values = state.stream.messages * per_message;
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
  const uint32_t sequence = linkwire::load_u32(forged.data() + linkwire::kHeaderSize);
  linkwire::store_u32(forged.data() + linkwire::kHeaderSize,
                      0x80000000u | (sequence * copies + copy));
  for (std::size_t i = linkwire::kHeaderSize + 8; i < forged.size(); ++i) forged[i] ^= 0xFF;
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(forged.data()), static_cast<unsigned>(length));
  uv_udp_try_send(&foreign, &buf, 1, reinterpret_cast<const sockaddr*>(&to));
}

void Impl::close_all() {
  stop_stream();
  for (Conn* conn : std::list<Conn*>(conns)) close_conn(*conn);
  auto close = [](auto* handle) {
    auto* h = reinterpret_cast<uv_handle_t*>(handle);
    if (!uv_is_closing(h)) uv_close(h, nullptr);
  };
  close(&command_listener);
  if (second_listening) close(&second_listener);
  close(&datagram);
  if (foreign_open) close(&foreign);
  foreign_open = false;
  close(&timer);
  close(&wake);
}

Simulator::Simulator(Options options) : options_(std::move(options)), impl_(new Impl) {
  impl_->options = options_;
  impl_->faults = options_.faults;
  impl_->files["conf.xml"] = options_.conf.empty() ? default_conf() : options_.conf;
}

Simulator::~Simulator() { stop(); }

int Simulator::start() {
  Impl& impl = *impl_;
  if (impl.started) return UV_EALREADY;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = false;
  }
  int rc = uv_loop_init(&impl.loop);
  if (rc != 0) return rc;
  uv_async_init(&impl.loop, &impl.wake, [](uv_async_t* async) {
    auto* self = static_cast<Impl*>(async->data);
    bool stopping;
    {
      std::lock_guard lock(self->mutex);
      stopping = self->stopping;
    }
    if (stopping) self->close_all();
  });
  impl.wake.data = &impl;
  uv_timer_init(&impl.loop, &impl.timer);
  impl.timer.data = &impl;
  uv_udp_init(&impl.loop, &impl.datagram);
  impl.datagram.data = &impl;
  uv_tcp_init(&impl.loop, &impl.command_listener);
  impl.command_listener.data = &impl;
  impl.second_listening = !options_.faults.refuse_second;
  if (impl.second_listening) {
    uv_tcp_init(&impl.loop, &impl.second_listener);
    impl.second_listener.data = &impl;
  }
  rc = listen_on(impl, impl.command_listener, kCommandPort, on_connection<Connection::Command>);
  if (rc == 0 && impl.second_listening) {
    rc = listen_on(impl, impl.second_listener, kSecondPort, on_connection<Connection::Second>);
  }
  if (rc == 0) {
    sockaddr_in local{};
    rc = uv_ip4_addr(options_.address.c_str(), 0, &local);
    if (rc == 0) rc = uv_udp_bind(&impl.datagram, reinterpret_cast<const sockaddr*>(&local), 0);
  }
  if (rc == 0 && !options_.foreign_address.empty()) {
    uv_udp_init(&impl.loop, &impl.foreign);
    impl.foreign.data = &impl;
    impl.foreign_open = true;  // the loop thread does not run yet
    sockaddr_in local{};
    rc = uv_ip4_addr(options_.foreign_address.c_str(), 0, &local);
    if (rc == 0) rc = uv_udp_bind(&impl.foreign, reinterpret_cast<const sockaddr*>(&local), 0);
  }
  if (rc != 0) {
    impl.close_all();
    uv_run(&impl.loop, UV_RUN_DEFAULT);
    uv_loop_close(&impl.loop);
    return rc;
  }
  impl.started = true;
  {
    std::lock_guard lock(impl.mutex);
    ++impl.state.starts;
  }
  impl.notify();
  impl.thread = std::thread([&impl] { uv_run(&impl.loop, UV_RUN_DEFAULT); });
  return 0;
}

void Simulator::stop() {
  Impl& impl = *impl_;
  if (!impl.started) return;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
  }
  uv_async_send(&impl.wake);
  impl.thread.join();
  uv_loop_close(&impl.loop);
  impl.started = false;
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
