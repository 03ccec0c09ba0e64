// One client's channel table and the calls that act on it: the handlers of
// the call table (DISPATCH_CALL_MAP), one per call with its arguments typed,
// and the rule that a PutData block is taken or refused whole: its first
// call decides, the rest of the block follows.
// Values go to the client's recording slot and to the window's tap; what a
// call weighs against the other clients (channels, recordings begun) is
// asked of the server through ChannelTable::Server. Runs on the client's
// connection thread; needs no socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "connection.h"
#include "recording/recording.h"
#include "recording_slot.h"
#include "sensors/sensors.h"
#include "shared.h"

namespace tarvo::bridge {
struct DispatchFrame;
struct DispatchValue;
class DispatchWriter;
}  // namespace tarvo::bridge

namespace tarvo::monitor {
class MonitorHub;
class ClientMonitor;
}  // namespace tarvo::monitor

namespace tarvo::dataserver {

class ChannelTable {
 public:
  // What the table's calls weigh against the other clients: an object's
  // functions of these names (a plain binding, for the reason CallHandler
  // gives),
  //   Reservation reserve(size_t count, bool record);
  //     takes count channels for a new attach, and with record a recording
  //     of the recordings that may begin now; counts a refusal;
  //   void count_channels(size_t count);
  //     the table holds count channels now;
  // and those of a RecordingSlot::Owner, for the table's recordings.
  class Server {
   public:
    enum class Refusal { None, Closing, Channels, Recordings };
    struct Reservation {
      Refusal refusal = Refusal::None;
      size_t othersChannels = 0;  // the other clients' channels
      uint32_t maxChannels = 0;   // of all clients together
    };

    template <typename T>
    requires(!std::is_same_v<T, Server>) explicit Server(T& server)
        : self_(&server),
          reserve_([](void* self, size_t count, bool record) {
            return static_cast<T*>(self)->reserve(count, record);
          }),
          countChannels_(
              [](void* self, size_t count) { static_cast<T*>(self)->count_channels(count); }),
          owner_(server) {}

    Reservation reserve(size_t count, bool record) const { return reserve_(self_, count, record); }
    void count_channels(size_t count) const { countChannels_(self_, count); }
    const RecordingSlot::Owner& owner() const { return owner_; }

   private:
    void* self_;
    Reservation (*reserve_)(void*, size_t, bool);
    void (*countChannels_)(void*, size_t);
    RecordingSlot::Owner owner_;
  };

  // hub: the window's tap, or nullptr.
  ChannelTable(unsigned long long client, Server server, Shared& shared,
               tarvo::monitor::MonitorHub* hub);
  ~ChannelTable();

  // For its connection's CallHandler: one call through its handler, chosen
  // and typed by the call table.
  void answer(const bridge::DispatchFrame& frame, bridge::DispatchWriter& answer);
  // Hands the values over at least once a second; follows the recording
  // switch.
  void after_wake(std::chrono::steady_clock::time_point now);

  // Ends the attach: hands over what is pending, lets the recording's
  // writer finish on its own and frees the table, keeping reserved channels
  // counted for the client (those of an attach under way).
  void end(size_t reserved = 0);

  // One handler per call, with the call's arguments as the table types them.
  int32_t on_PutData(int32_t channel, double time, int32_t count,
                     const bridge::DispatchValue& values);
  int32_t on_ReleaseChannels();
  int32_t on_AllocateChannels(int32_t count);
  int32_t on_SetChannelParams(int32_t channel, std::string_view name, std::string_view unit,
                              float samplingFrequency, float level, float resolution,
                              float constant);
  int32_t on_CheckServer();
  double on_GetServerTime();
  int32_t on_GetCapabilities();
  int32_t on_SetChannelDevice(int32_t channel, std::string_view device);
  int32_t on_SetChannelState(int32_t channel, int32_t state);
  int32_t on_SetChannelId(int32_t channel, std::string_view key);

  const std::vector<recording::ChannelInfo>& channels() const { return channels_; }
  bool recording() const { return slot_.recording(); }

 private:
  // The channel's description if it is allocated, else nullptr.
  recording::ChannelInfo* channel_info(int32_t channel);
  // The Set calls' common course: change the allocated channel's
  // description, handing what came before over under the old one.
  int32_t redescribe(int32_t channel, const std::function<void(recording::ChannelInfo&)>& change);
  // Begins the recording of the attach under way, or ends it, as the
  // recording switch last said.
  void follow_recording();
  // The answer to an attach the server refused; says why once.
  int32_t refused(const Server::Reservation& taken, int32_t count);
  // A refused PutData of n values.
  void count_refused(size_t n);
  // Whether a PutData to channel at time is the rest of the block under way,
  // to be decided as its first call was.
  bool in_block(int32_t channel, double time) const;
  // Refuses a PutData of n values with result; the rest of its block goes
  // with it.
  int32_t refuse_block(int32_t channel, double time, size_t n, int32_t result);
  // A PutData to channel at time was taken, the first of its block or its
  // rest: the rest of its block is taken as well.
  void note_taken(int32_t channel, double time, bool rest);
  // Ends the block under way, keeping how many calls it had.
  void end_block();
  // The sensor the table's file has now for the channel of info's key.
  void find_sensor(recording::ChannelInfo& info);

  const unsigned long long client_;
  const Server server_;
  Shared& shared_;
  tarvo::monitor::MonitorHub* const hub_;

  std::vector<recording::ChannelInfo> channels_;  // the allocated channel table
  // Per channel: turned on since its last PutData, so that a registration's
  // priming value (one 0.0) may come next, answered but not recorded.
  std::vector<bool> primable_;
  RecordingSlot slot_;              // records what comes to channels_
  tarvo::sensors::Source sensors_;  // the user's sensor table
  // What the window sees of this attach.
  std::shared_ptr<tarvo::monitor::ClientMonitor> monitor_;
  uint64_t recordChanges_ = 0;  // the switch's count of changes last followed
  bool refusalReported_ = false;
  std::chrono::steady_clock::time_point lastHandOver_;  // when the values last went over
  // The block under way: PutData calls that follow its first one with the
  // same time and higher channels, before any other call, are its rest and
  // are answered as it was (a refused block's rest is not recorded; an
  // accepted block's rest is recorded, past the backlog bound if need be).
  enum class Block { None, Accepted, Refused };
  Block block_ = Block::None;
  double blockTime_ = 0;
  int32_t blockChannel_ = 0;  // the last channel of the block so far
  int32_t refusedResult_ = 0;
  std::chrono::steady_clock::time_point blockAt_;  // its first call
  // Calls taken of the block under way, and of the last one taken: how
  // large the next block is expected to be when its first call comes.
  size_t blockCalls_ = 0;
  size_t lastBlockCalls_ = 1;
};

}  // namespace tarvo::dataserver
