// One client's recording of its attach under way: the writer that takes it
// to the disk, the values received and not yet handed to the writer, the
// backlog the disk may fall behind by before blocks are refused (seconds of
// the recording's stream, within a ceiling for all), and what has been said
// about it. Also the rules the server weighs all recordings
// by: how often they may begin, and when the disk is too full for them.
// Used by the client's connection thread alone; what the server keeps of
// it (the path, the writers that finish) goes through RecordingSlot::Owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dataserver/data_server.h"
#include "recording/recording.h"
#include "shared.h"

namespace tarvo::bridge {
struct DispatchValue;
}  // namespace tarvo::bridge

namespace tarvo::recording {
class RecordingWriter;
}  // namespace tarvo::recording

namespace tarvo::dataserver {

// Values of one channel received since they were last handed to the writer,
// with the rows of its block table (index of a block's first value, time).
// Its memory grows with what arrives, so a channel given one value holds
// room for a few, not for a chunk.
struct Pending {
  std::unique_ptr<float[]> values;  // not zeroed: every value is copied in
  size_t size = 0;
  size_t capacity = 0;
  std::vector<double> blocks;

  size_t bytes() const { return capacity * sizeof(float) + blocks.capacity() * sizeof(double); }

  // The capacity in values that holding n more takes.
  size_t capacity_for(size_t n) const;
  // The capacity in doubles that the block table takes with one row more.
  size_t rows_capacity_for_one_more() const;
  // The bytes that holding a block of n more values and its row adds, here
  // and, for what goes past the next chunk boundary, in the batches that
  // go to the writer at once, each of its own size (add()).
  size_t growth(size_t n) const;

  // Values of the channel handed to the writer before these, in this
  // recording: where they fall in the chunks of the channel's dataset.
  size_t handed = 0;
  bool open = false;  // the last block goes on past these values
  // Values that fill this batch up to the next chunk boundary. Batches that
  // end on one are written by the writer as they are, without a copy.
  size_t room() const {
    return recording::Recording::kChunkValues -
           (handed + size) % recording::Recording::kChunkValues;
  }

  // Adds count values of v from its value first on; the block's row goes
  // with its first value (a block cut at a chunk boundary goes on in the
  // next batch without one, which goes to the writer at once and so holds
  // room for those values alone).
  void add(const bridge::DispatchValue& v, double time, size_t first, size_t count);
};

// Tokens that refill at a steady rate up to a burst.
struct TokenBucket {
  double tokens = 0;
  Clock::time_point at{};

  double refill(Clock::time_point now, double perSecond, double burst);
};

// Whether a client may begin another recording at now: all clients
// together may begin a burst and then a few a second, one connection a
// burst and then one every few seconds. Takes a token of both when it may.
bool take_recording(TokenBucket& all, TokenBucket& client, Clock::time_point now);

// Whether the disk has fewer bytes free than are to be kept free (0: none
// are) and recording must stop. A disk not looked at yet is not full.
bool disk_too_full(const DiskStatus& disk, uint64_t minFreeBytes);
// The disk that holds dir, as it is now.
DiskStatus look_at_disk(const std::string& dir);
// The bytes kept free on a disk of totalBytes, as DataServerDiskReserve()
// says.
uint64_t disk_reserve(uint64_t totalBytes);
// A recording under way, as its file is now.
RecordingStatus look_at_recording(unsigned long long client, const std::string& path,
                                  Clock::time_point began, Clock::time_point now);

// The bytes a recording of these channels may hold waiting for the disk:
// seconds of their stream (4 bytes a value at each channel's sampling
// frequency), at least floor.
size_t backlog_bound(const std::vector<recording::ChannelInfo>& channels, double seconds,
                     size_t floor);

class RecordingSlot {
 public:
  // What the server keeps of a client's recordings, told under its lock:
  // an object's two functions of these names (a plain binding, for the
  // reason CallHandler gives),
  //   void recording_began(const std::string& path);
  //   void recording_ended(std::unique_ptr<RecordingWriter> writer);
  //     the writer finishes its queue on its own; the owner keeps it
  //     till then.
  class Owner {
   public:
    template <typename T>
    requires(!std::is_same_v<T, Owner>) explicit Owner(T& owner)
        : self_(&owner),
          began_([](void* self, const std::string& path) {
            static_cast<T*>(self)->recording_began(path);
          }),
          ended_([](void* self, std::unique_ptr<recording::RecordingWriter> writer) {
            static_cast<T*>(self)->recording_ended(std::move(writer));
          }) {}

    void recording_began(const std::string& path) const { began_(self_, path); }
    void recording_ended(std::unique_ptr<recording::RecordingWriter> writer) const;

   private:
    void* self_;
    void (*began_)(void*, const std::string&);
    void (*ended_)(void*, std::unique_ptr<recording::RecordingWriter>);
  };

  // channels is the client's table, which the values are recorded under.
  RecordingSlot(const RecordingPlace& place, const Log& log, unsigned long long client, Owner owner,
                const std::vector<recording::ChannelInfo>& channels);
  ~RecordingSlot();
  RecordingSlot(const RecordingSlot&) = delete;
  RecordingSlot& operator=(const RecordingSlot&) = delete;

  // Opens a new recording; false (said) when it cannot.
  bool open();
  // Hands over what is pending and closes the recording.
  void close();
  bool recording() const { return writer_ != nullptr; }
  // The recording's file; only while recording().
  const std::string& path() const;

  // A table of count channels, with nothing pending.
  void resize(size_t count) { pending_.resize(count); }
  void clear();

  // The writer failed: says so once per recording; false when it has not.
  bool check_failure();
  // Whether a block whose first PutData gives n values to channel may be
  // begun now: the recording has not failed, and the block, n values for
  // that channel and each of the calls - 1 above it, fits within the
  // backlog bounds; says why once per recording when not.
  bool admits(int32_t channel, size_t n, size_t calls = 1);
  // Whether the rest of a block admitted, a PutData of n values to channel,
  // may be queued: the recording has not failed, and all recordings stay
  // within the hard ceiling (RecordingPlace::hard_ceiling()), past the
  // bounds a block is begun within if need be.
  bool admits_rest(int32_t channel, size_t n);
  // The bytes this recording may hold waiting for the disk, from its
  // channels as described now.
  size_t bound() const;
  // Bytes of this recording waiting for the disk now.
  size_t waiting() const;
  // Queues an admitted block of channel.
  void add(int32_t channel, double time, const bridge::DispatchValue& values);
  // Values of this recording refused.
  void count_refused(size_t n) { refusedValues_ += n; }
  // A channel's description changed: it goes to the writer, after what came
  // under the old one (hand_over first).
  void describe(int32_t channel);
  // Gives a channel's values received so far to the writer.
  void hand_over(int32_t channel);
  void hand_over_all();

 private:
  // Whether a block of bytes may be begun for this recording now; says once
  // per recording when it may not.
  bool may_queue(size_t bytes);

  const RecordingPlace& place_;
  const Log& log_;
  const unsigned long long client_;
  const Owner owner_;
  const std::vector<recording::ChannelInfo>& channels_;

  std::unique_ptr<recording::RecordingWriter> writer_;  // none while stopped
  std::vector<Pending> pending_;                        // per channel
  size_t pendingBytes_ = 0;                             // of pending_, all channels
  uint64_t recordedValues_ = 0;
  uint64_t refusedValues_ = 0;  // of this recording
  bool failureReported_ = false;
  // The disk fell behind: blocks are refused until the backlog is halved.
  bool backlogged_ = false;
  bool backlogReported_ = false;
  bool ceilingReported_ = false;  // a block cut at the hard ceiling, said
};

}  // namespace tarvo::dataserver
