// One client's recording: an HDF5 file of the layout docs/recording-format.md
// describes (format 2, netCDF-4 and CF compatible). A group per device holds
// its time coordinate (one int64 nanosecond time per frame, a dimension scale
// shared by the device's channels), a float32 dataset per channel named by
// its short name, the block and gap tables and the device's conf.xml. A
// channel's block goes to the frames of the device's block with the same
// time, so every channel of a device lines up with one time axis. Chunks
// follow the data: a channel starts with chunks near its first size and is
// moved to larger ones as it grows, so a recording of a few values stays a
// few kilobytes while a long one is written in chunks of kChunkValues.
#pragma once

#include <hdf5.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensors/sensors.h"

namespace tarvo::recording {

// What a client said about one channel.
struct ChannelInfo {
  std::string name;
  std::string unit;
  std::string device;
  std::string key;
  float samplingFrequency = 0;
  float level = 0;
  float resolution = 0;
  float constant = 0;
  int32_t state = 0;
  // Known only to a writer that reads the device's settings (tarvo-cli
  // record); the data server is not told them. gain 0 and icp -1: unknown.
  float gain = 0;
  int32_t icp = -1;
  float sensitivity = 0;  // mV per count after the gain; 0: the resolution is it
  // The channel's index on its device, when the writer's channel number is
  // not it (several devices in one recording number their channels apart);
  // -1: the channel number is the index.
  int32_t index = -1;
  // The sensor on the channel, as the user's sensor table said when the
  // channel began: its unit, mV per unit and label go with the channel (the
  // values stay in mV). None: the channel has no sensor set.
  std::optional<tarvo::sensors::Sensor> sensor = std::nullopt;
};

// What a writer that reads the device's settings knows of the device.
struct DeviceInfo {
  std::string model;    // empty: "Tarvo" for the type code of a Tarvo
  std::string address;  // IPv4 address the link was opened to
  int32_t typeCode = -1;
  int64_t serial = -1;
};

// Format of the files written, the root's format_version attribute.
inline constexpr int32_t kRecordingFormatVersion = 2;

// Used from one thread at a time: the writer thread. Only failed()
// and failure() may be read from another.
class Recording {
 public:
  // Most values per chunk of a channel's dataset (128 KiB), and the fewest.
  static constexpr size_t kChunkValues = 32768;
  static constexpr size_t kMinChunkValues = 64;

  // Creates a new file in dir named after base (never an existing file).
  // nullptr on failure, with the reason in *error.
  // writtenBy names the program in the file ("tarvo-dataserver").
  static std::unique_ptr<Recording> create(const std::string& dir, const std::string& base,
                                           std::string* error,
                                           const std::string& writtenBy = "tarvo");
  // Creates the file at path, which must not exist yet. nullptr on failure,
  // with the reason in *error; *taken (if given) tells whether the name was
  // already there.
  static std::unique_ptr<Recording> create_file(const std::string& path, std::string* error,
                                                bool* taken = nullptr,
                                                const std::string& writtenBy = "tarvo");
  // Flushes and closes the file.
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  const std::string& path() const { return path_; }
  // True once a write has failed. The file then keeps every value written
  // before the failing write, its datasets and block tables cut to them, and
  // is written no more.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Why; valid once failed() is true.
  const std::string& failure() const { return failure_; }

  // Appends count values of channel. blocks holds rows pairs (index of the
  // block's first value within values, the block's time: the stream time
  // just after its last value, seconds since 1970); values
  // before the first row go on the block before. whole: the last block ends
  // with these values (false: it goes on in the next append, and a failure
  // before that takes it out of the file). False when the recording has
  // failed.
  bool append(int32_t channel, const ChannelInfo& info, const float* values, size_t count,
              const double* blocks, size_t rows, bool whole = true);
  // The channel's description changed: its attributes follow; a new key
  // or device starts a new dataset at the next append.
  void describe(int32_t channel, const ChannelInfo& info);
  // What the device of that name (ChannelInfo::device) is, and its conf.xml
  // as it stands from the device's next frame on: the first call gives the
  // settings the recording began with, each later one a change (an Apply).
  // confXml empty: no settings are recorded.
  void describe_device(const std::string& device, const DeviceInfo& info,
                       const std::string& confXml);
  // Whether values are held back for a whole chunk: a flush is still due.
  bool holds_values() const;
  // Flushes the file to disk, with the values held back for a whole chunk
  // that have waited a quarter of a second: first the values, then the
  // block rows that describe them, each flushed, so that a crash leaves no
  // row without its values.
  bool flush();
  // Writes every value held and every row, and flushes: the file then
  // holds all it will. The destructor does it for a file not yet closed.
  bool close_flush();
  // Values the file holds, all channels together (after close_flush():
  // all that it will hold).
  uint64_t values_stored() const;

 private:
  struct Track;
  struct Device;
  Recording(hid_t file, std::string path);
  Track* track(int32_t channel);
  Device* device(const std::string& name);
  bool open_track(Track& t, int32_t channel, const ChannelInfo& info, size_t count);
  void close_track(Track& t);
  void write_attributes(Track& t, int32_t channel, const ChannelInfo& info);
  void write_device_attributes(Device& d);
  bool make_tables(Device& d);
  bool fail(const std::string& why);
  // Puts one whole block of a channel (n values, the block's time at its
  // end) on the frames of the device's block of that time, or of a new one.
  bool place(Track& t, const ChannelInfo& info, double time, const float* values, size_t n);
  // Appends n values to the channel's dataset (the held ones first), whole
  // chunks as they fill.
  bool write_values(Track& t, const float* values, size_t n);
  // Writes what the track holds back for a whole chunk.
  bool write_held(Track& t);
  // Writes the device's held times, block and gap rows and settings as far
  // as values in the file reach (all: every one), and brings every channel
  // of the device to the length of its time axis.
  bool commit_device(Device& d, bool all);
  bool commit_all(bool all);
  // After a failure: every series of a device ends with the frames whose
  // times are in the file.
  void cut_to_times();
  // Bytes the file can still grow by, as far as the file system and the
  // process's file-size limit tell.
  uint64_t room() const;

  hid_t file_;
  std::string path_;
  std::atomic<bool> failed_{false};
  std::string failure_;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace tarvo::recording
