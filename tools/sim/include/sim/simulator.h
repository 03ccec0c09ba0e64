// A simulated Tarvo: the device side of the link on one IPv4 address, run on
// an event loop of its own thread. It serves and stores files (conf.xml among
// them, kept in memory), answers text commands, streams the generated signal
// (sim/signal.h) at the frequency and channel set of its current conf.xml,
// and misbehaves on request. Every message it receives is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/wire.h"
#include "sim/signal.h"

namespace tarvo::sim {

// Where sample and stamp messages go: the second connection, datagrams from
// the simulator's address to the client's address port 1832, or both.
enum class StreamRoute { Second, Datagram, Both };

// Which messages carry a broken frame (a header whose length is 7).
enum class FramingFault {
  None,
  Answers,  // every answer on the command connection is replaced by one
  Stream,   // one is sent on the second connection when a stream starts, or
            // at once when the fault is set while a stream runs
};

struct Faults {
  bool refuse_second = false;  // do not listen on port 1833 (start-up only)
  bool silent = false;         // never answer a request
  bool refuse = false;         // answer every request with NO
  FramingFault framing = FramingFault::None;
  // Close a TCP connection once it sent this many; 0 = never. Set while
  // running below what a connection sent already, it closes that one at its
  // next send.
  uint64_t drop_after_bytes = 0;
  bool repeat_samples = false;  // send every sample message twice in a row
  // Drop the link (every connection of the client) in the middle of a file
  // transfer: a load after its first FD block, a store at its first FD block.
  bool drop_in_transfer = false;
  // Samples per sample message; 0: values_per_message(format). Taken at each
  // stream start and cut to what fits a 4096-byte message (2040 for I2).
  uint32_t samples_per_message = 0;
  // While a stream runs, this many forged datagrams per sample message from
  // Options::foreign_address: the stream's id, sequence numbers of their own
  // and every sample bit inverted. Needs a foreign address.
  uint32_t foreign_flood = 0;
  // A stream that hangs: while set, the running stream sends nothing (its
  // messages are left out, their sequence numbers used up) and the
  // connections stay open; requests are answered as always.
  bool mute_stream = false;
  // Every this many-th sample message of a stream (sequence numbers N-1,
  // 2N-1, ...) is left out, its sequence number used up, as a network that
  // loses datagrams would; 0 or 1: none. Any stamp ahead of it still goes.
  uint32_t drop_messages = 0;
};

struct Options {
  std::string address = "127.0.0.1";
  SampleFormat format = SampleFormat::I4;
  StreamRoute route = StreamRoute::Second;
  Faults faults;
  std::string conf;  // initial conf.xml; empty: the built-in 56-channel one
  // A second local address the simulator also sends datagrams from, as a
  // foreign sender on the client's network (Faults::foreign_flood); empty: none.
  std::string foreign_address;
};

// Results the simulator puts into FR, besides 0 for success.
inline constexpr int32_t kFileMissing = 2;    // LOAD or DELT of a file it does not have
inline constexpr int32_t kFileInvalid = 22;   // a SAVE whose blocks or total do not add up
inline constexpr int32_t kFileTooLarge = 27;  // a SAVE beyond kMaxFileSize
inline constexpr std::size_t kMaxFileSize = 1 << 20;

enum class Connection { Command, Second };

struct ReceivedMessage {
  Connection connection;
  tarvo::link::wire::LinkHeader header;
  std::vector<uint8_t> payload;
};

struct StreamStats {
  uint64_t starts = 0;  // streams started since start-up
  bool running = false;
  uint16_t id = 0;         // id of the running (or last) stream
  uint32_t channels = 0;   // enabled channels of the running (or last) stream
  uint32_t frequency = 0;  // its frames per second
  uint64_t messages = 0;   // sample messages of the current stream, repeats not counted
  uint64_t values = 0;     // values in them
  uint64_t skipped = 0;    // messages left out because the receiver fell behind
  uint64_t forged = 0;     // foreign datagrams sent during the current stream
  uint64_t muted = 0;      // messages left out while Faults::mute_stream was set
  uint64_t dropped = 0;    // messages left out by Faults::drop_messages
};

// Received messages kept in the log; later ones are only counted, so that
// a long run cannot fill the memory.
inline constexpr std::size_t kMaxRecorded = 1 << 16;

struct SimulatorState {
  std::vector<ReceivedMessage> received;  // in order of arrival, the first kMaxRecorded
  uint64_t unrecorded = 0;                // received beyond those
  StreamStats stream;
  uint32_t connections = 0;     // TCP connections accepted so far, both ports
  uint32_t framing_errors = 0;  // framing errors seen on received streams
  uint32_t drops = 0;           // links dropped by drop_in_transfer
  uint32_t starts = 0;          // successful start() calls: 1 plus the restarts
};

class Simulator {
 public:
  explicit Simulator(Options options);
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and starts the loop thread: 0, or a negative libuv error code.
  // May follow stop(): files, test modes, faults and the state carry over,
  // as a device keeps its flash across a power cycle.
  int start();
  // Closes every connection and the listening ports; idempotent.
  void stop();
  // A device restart: stop(), then start() again on the same address.
  int restart();

  const Options& options() const { return options_; }
  SimulatorState state() const;
  // Waits until condition holds for the state (checked at once and after
  // every change) or the time-out passes; returns whether it held.
  bool wait(const std::function<bool(const SimulatorState&)>& condition,
            std::chrono::milliseconds timeout) const;

  void set_faults(const Faults& faults);          // refuse_second is taken at start only
  void set_test_mode(int module, TestMode mode);  // module -1: all
  TestMode test_mode(int module) const;
  std::optional<std::string> file(const std::string& name) const;
  void put_file(const std::string& name, std::string bytes);

  struct Impl;

 private:
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// The built-in conf.xml: a 56-channel Tarvo, type 37, serial 1234.
const std::string& default_conf();

// What a stream of the given conf.xml uses. Missing or unreadable values
// fall back to 25000 Hz and 56 channels, all enabled.
struct StreamSettings {
  uint32_t frequency = 25000;
  std::vector<uint32_t> channels;  // enabled channel indices, ascending
};
StreamSettings stream_settings(const std::string& conf);

// Samples in every message of a stream: samples_per_message when set, cut to
// what fits a 4096-byte message, else values_per_message(format).
std::size_t stream_message_values(SampleFormat format, uint32_t samples_per_message);

// Reply text of a text command, changing test modes as it says.
std::string handle_command(std::string_view command, TestMode (&modes)[kModuleCount]);

}  // namespace tarvo::sim
