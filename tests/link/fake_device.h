// A scriptable stand-in for the device: listens on ADDRESS:1832 (and :1833),
// records every message received on the command connection, lets a script
// answer them, and sends messages on either connection or as datagrams.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/wire.h"

struct DeviceMessage {
  tarvo::link::wire::LinkHeader header;
  std::vector<uint8_t> bytes;  // the whole message
  std::span<const uint8_t> payload() const {
    return std::span(bytes).subspan(tarvo::link::wire::kHeaderSize);
  }
  uint32_t u32(std::size_t payload_pos) const {
    return tarvo::link::wire::load_u32(payload().data() + payload_pos);
  }
  // The block that the reference at payload_pos points at; empty if none.
  std::vector<uint8_t> block(std::size_t ref_pos) const;
};

// Builds a device message of up to 65536 bytes; fill writes the fixed part
// and blocks.
std::vector<uint8_t> device_message(
    uint16_t code, uint16_t id, uint16_t fixed_size,
    const std::function<void(tarvo::link::wire::MessageBuilder&)>& fill = {});
// 32-bit values as the little-endian bytes of an I4 block.
std::vector<uint8_t> words(std::initializer_list<int32_t> values);
// An I2/I3/I4 message: sequence at 0, the block behind a reference at 4.
std::vector<uint8_t> sample_message(uint16_t code, uint16_t id, uint32_t sequence,
                                    std::span<const uint8_t> block);

// Answers as the device sends them.
std::vector<uint8_t> reply_text(uint16_t id, const std::string& text);
std::vector<uint8_t> refusal(uint16_t id);
std::vector<uint8_t> file_data(uint16_t id, uint32_t position, std::span<const uint8_t> data);
std::vector<uint8_t> file_result(uint16_t id, int32_t result);

// A listener on ADDRESS:1832 whose accept queue is full: new connection
// attempts are dropped and stay pending, so a link opened to it gets its
// open report only when it is closed.
class StalledListener {
 public:
  explicit StalledListener(const std::string& address);
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

 private:
  int listener_;
  std::vector<int> fillers_;
};

class FakeDevice {
 public:
  using Script = std::function<void(FakeDevice&, const DeviceMessage&)>;

  explicit FakeDevice(std::string address, bool listen_second = true);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Runs on the device's thread for every message received, after recording it.
  void set_script(Script script);
  std::vector<DeviceMessage> messages();
  // Waits until at least count messages were received; returns all of them.
  std::vector<DeviceMessage> wait_messages(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void send_command(std::span<const uint8_t> bytes);
  void send_second(std::span<const uint8_t> bytes);
  // Ends the connection's stream towards the client (as a device that
  // restarts would); the device then reads its end and closes it.
  void end_command();
  void end_second();
  // To the client's port 1832, from this device's address or from another.
  void send_datagram(std::span<const uint8_t> bytes, const char* from = nullptr);

 private:
  void run();
  void accept_on(int listener, int& connection);
  void read_command();
  void send_all(const int& fd, std::span<const uint8_t> bytes);
  void record(const tarvo::link::wire::LinkHeader& header, std::span<const uint8_t> payload);

  struct Assembled final : tarvo::link::wire::FrameSink {
    FakeDevice* device;
    void on_message(const tarvo::link::wire::LinkHeader& header,
                    std::span<const uint8_t> payload) override {
      device->record(header, payload);
    }
    void on_framing_error() override {}
  };

  std::string address_;
  int command_listener_ = -1;
  int second_listener_ = -1;
  int stop_fd_ = -1;
  int command_ = -1;  // these three change under send_lock_
  int second_ = -1;
  sockaddr_in client_{};
  Assembled sink_;
  tarvo::link::wire::FrameAssembler assembler_;

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<DeviceMessage> messages_;
  Script script_;
  std::mutex send_lock_;
  std::thread thread_;
};
