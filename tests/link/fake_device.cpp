/*
 * Plays the device's end of the link over loopback sockets, so that tests can drive a real client.
 * One thread polls the listeners, both connections and a stop eventfd; bytes from the command
 * connection pass through the assembler to its sink, which records each message and then runs the
 * script. The free functions build the frames that a script or a test sends back. Two locks split
 * the shared state: lock_ covers the recorded messages and the script, send_lock_ covers the
 * connections and the client's address.
 */
#include "fake_device.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

using namespace tarvo::link::wire;

// The block is copied out, and a missing one gives the same empty vector as a block without bytes,
// so callers can't tell the two apart.
std::vector<uint8_t> DeviceMessage::block(std::size_t ref_pos) const {
  auto found = ref_block(payload(), ref_pos, BlockKind::Data);
  return found ? std::vector<uint8_t>(found->begin(), found->end()) : std::vector<uint8_t>{};
}

std::vector<uint8_t> device_message(uint16_t code, uint16_t id, uint16_t fixed_size,
                                    const std::function<void(MessageBuilder&)>& fill) {
  std::vector<uint8_t> frame(65536);
  // The last argument leaves header and payload together at 65535 bytes at most, the largest value
  // a uint16_t holds.
  MessageBuilder message(frame, id, code, fixed_size, frame.size() - kHeaderSize - 1);
  if (fill) fill(message);
  frame.resize(message.finish());
  return frame;
}

std::vector<uint8_t> words(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  uint8_t* p = bytes.data();
  // exchange hands the old position to the store and moves p on by 4, so {1, -2} gives 8 bytes,
  // the last four being fe ff ff ff.
  for (int32_t v : values) store_u32(std::exchange(p, p + 4), static_cast<uint32_t>(v));
  return bytes;
}

std::vector<uint8_t> sample_message(uint16_t code, uint16_t id, uint32_t sequence,
                                    std::span<const uint8_t> block) {
  return device_message(code, id, 8, [&](MessageBuilder& m) {
    m.put_u32(0, sequence);
    // With an empty block nothing is appended, so the message is its fixed part alone; file_data,
    // by contrast, appends even an empty one.
    if (!block.empty()) m.append_block(4, block.data(), block.size(), BlockKind::Data);
  });
}

std::vector<uint8_t> reply_text(uint16_t id, const std::string& text) {
  return device_message(kDC, id, 4, [&](MessageBuilder& m) {
    m.append_block(0, text.data(), text.size(), BlockKind::Text);
  });
}

std::vector<uint8_t> refusal(uint16_t id) { return device_message(kNO, id, 0); }

std::vector<uint8_t> file_data(uint16_t id, uint32_t position, std::span<const uint8_t> data) {
  return device_message(kFD, id, 8, [&](MessageBuilder& m) {
    m.put_u32(0, position);
    m.append_block(4, data.data(), data.size(), BlockKind::Data);
  });
}

std::vector<uint8_t> file_result(uint16_t id, int32_t result) {
  // Only the second word of the fixed part is written; the result goes in as its two's complement
  // bits.
  return device_message(kFR, id, 8,
                        [&](MessageBuilder& m) { m.put_u32(4, static_cast<uint32_t>(result)); });
}

namespace {

sockaddr_in address_of(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton takes dotted numbers only, so a host name such as "localhost" throws here.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("bad address " + host);
  return a;
}

int listen_on(const std::string& host, uint16_t port, int backlog = 4) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets a later test listen on the same address and port while connections of an earlier one are
  // still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = address_of(host, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0)
    throw std::runtime_error("cannot listen on " + host);
  return fd;
}

}  // namespace

StalledListener::StalledListener(const std::string& address)
    : listener_(listen_on(address, 1832, 0)) {
  const sockaddr_in a = address_of(address, 1832);
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the
    // constructor. Nothing ever accepts these, so they keep their places until the destructor.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connect(filler, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    fillers_.push_back(filler);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the fillers take the queue
}

StalledListener::~StalledListener() {
  for (int filler : fillers_) close(filler);
  close(listener_);
}

FakeDevice::FakeDevice(std::string address, bool listen_second)
    : address_(std::move(address)), assembler_(&sink_) {
  // The sink and the listeners must be ready before the thread starts. As listening begins here, a
  // client may connect as soon as the constructor returns.
  sink_.device = this;
  command_listener_ = listen_on(address_, 1832);
  if (listen_second) second_listener_ = listen_on(address_, 1833);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

FakeDevice::~FakeDevice() {
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  // The eventfd write wakes poll and ends run. The join must come before the closes, or the thread
  // could still be using these descriptors.
  thread_.join();
  for (int fd : {command_listener_, second_listener_, stop_fd_, command_, second_})
    if (fd >= 0) close(fd);
}

void FakeDevice::set_script(Script script) {
  std::lock_guard lock(lock_);
  script_ = std::move(script);
}

std::vector<DeviceMessage> FakeDevice::messages() {
  std::lock_guard lock(lock_);
  return messages_;
}

std::vector<DeviceMessage> FakeDevice::wait_messages(std::size_t count,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  // On a time-out this returns the fewer messages there are, so callers check the size. The count
  // runs from construction, as the list is never cleared.
  changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  return messages_;
}

void FakeDevice::record(const LinkHeader& header, std::span<const uint8_t> payload) {
  DeviceMessage message{header, {}};
  message.bytes.resize(kHeaderSize + payload.size());
  store_u16(message.bytes.data(), header.length);
  store_u16(message.bytes.data() + 2, header.id);
  store_u16(message.bytes.data() + 4, header.code);
  store_u16(message.bytes.data() + 6, header.fixed_size);
  std::memcpy(message.bytes.data() + kHeaderSize, payload.data(), payload.size());
  Script script;
  {
    std::lock_guard lock(lock_);
    messages_.push_back(message);
    // The script is copied and called after the lock is released, so it may call messages()
    // without deadlock and finds the current message already there.
    script = script_;
  }
  changed_.notify_all();
  if (script) script(*this, message);
}

// fd is a reference so that it is read under the lock: the device's thread may close the
// connection and set it to -1 meanwhile, and then nothing is sent. Holding the lock throughout
// keeps messages from two threads from mixing.
void FakeDevice::send_all(const int& fd, std::span<const uint8_t> bytes) {
  std::lock_guard lock(send_lock_);
  while (fd >= 0 && !bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void FakeDevice::send_command(std::span<const uint8_t> bytes) { send_all(command_, bytes); }
void FakeDevice::send_second(std::span<const uint8_t> bytes) { send_all(second_, bytes); }

void FakeDevice::end_command() {
  std::lock_guard lock(send_lock_);
  // Shut down, not closed: the descriptor stays with the device's thread, whose next recv reports
  // the end and which then closes it.
  if (command_ >= 0) shutdown(command_, SHUT_RDWR);
}

void FakeDevice::end_second() {
  std::lock_guard lock(send_lock_);
  if (second_ >= 0) shutdown(second_, SHUT_RDWR);
}

void FakeDevice::send_datagram(std::span<const uint8_t> bytes, const char* from) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in source = address_of(from ? from : address_, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in target;
  {
    std::lock_guard lock(send_lock_);
    // Filled in when a command connection is accepted, so one must have been made first; only its
    // address is used, as the port is replaced below.
    target = client_;
  }
  target.sin_port = htons(1832);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  close(fd);
}

void FakeDevice::accept_on(int listener, int& connection) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (connection >= 0) {
    close(fd);  // one client at a time
    return;
  }
  std::lock_guard lock(send_lock_);
  // Comparing addresses tells which member was passed in, so the second connection leaves the
  // datagram target alone.
  if (&connection == &command_) client_ = peer;
  connection = fd;
}

void FakeDevice::read_command() {
  uint8_t buffer[8192];
  ssize_t n = recv(command_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    std::lock_guard lock(send_lock_);
    close(command_);
    command_ = -1;
    return;
  }
  // A read may end mid-message; the assembler carries the rest over. Scripts run inside this call
  // and may send, so send_lock_ must not be held here.
  assembler_.feed({buffer, static_cast<std::size_t>(n)});
}

void FakeDevice::run() {
  for (;;) {
    pollfd fds[5] = {{stop_fd_, POLLIN, 0},
                     {command_listener_, POLLIN, 0},
                     {second_listener_, POLLIN, 0},
                     {command_, POLLIN, 0},
                     {second_, POLLIN, 0}};
    // poll skips negative descriptors and leaves their revents at 0, so absent connections and an
    // unopened second listener need no special case.
    if (poll(fds, 5, -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents) accept_on(command_listener_, command_);
    if (fds[2].revents) accept_on(second_listener_, second_);
    if (fds[3].revents) read_command();
    if (fds[4].revents) {
      uint8_t buffer[256];
      // What arrives here is thrown away; reading serves to notice the end of the connection.
      if (recv(second_, buffer, sizeof buffer, 0) <= 0) {
        std::lock_guard lock(send_lock_);
        close(second_);
        second_ = -1;
      }
    }
  }
}
