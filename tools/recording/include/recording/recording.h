// One client's recording: an HDF5 file of the layout docs/recording-format.md
// describes (format 2, netCDF-4 and CF compatible). A group per device holds
// its time coordinate (one int64 nanosecond time per frame, a dimension scale
// shared by the device's channels), a float32 dataset per channel named by
// its short name, the block and gap tables and the device's conf.xml. A
// channel's block goes to the frames of the device's block with the same
// time, so every channel of a device lines up with one time axis. The file
// is written in the library's single-writer, many-readers mode (SWMR), so
// that another process can read it while it grows, and finds whole blocks;
// a change of structure is made outside that mode, the file closed and
// opened again, and the mode taken up again once it is made. Channels are
// written in chunks of kChunkValues from their first value: a dataset a
// reader may hold open is never moved.
#pragma once

#include <hdf5.h>

#include <atomic>
#include <chrono>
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

// How a recording is written; the defaults are the recording format's.
struct RecordingOptions {
  // The channels' values deflated (level 1) in their chunks: smaller files
  // for more of the writer's time (docs/recording-format.md, Compression).
  bool compress = false;
};

// Used from one thread at a time: the writer thread. Only failed()
// and failure() may be read from another.
class Recording {
 public:
  // Values per chunk of a channel's dataset (128 KiB).
  static constexpr size_t kChunkValues = 32768;

  // Creates a new file in dir named after base (never an existing file).
  // nullptr on failure, with the reason in *error.
  // writtenBy names the program in the file ("tarvo-dataserver").
  static std::unique_ptr<Recording> create(const std::string& dir, const std::string& base,
                                           std::string* error,
                                           const std::string& writtenBy = "tarvo",
                                           const RecordingOptions& options = {});
  // Creates the file at path, which must not exist yet. nullptr on failure,
  // with the reason in *error; *taken (if given) tells whether the name was
  // already there.
  static std::unique_ptr<Recording> create_file(const std::string& path, std::string* error,
                                                bool* taken = nullptr,
                                                const std::string& writtenBy = "tarvo",
                                                const RecordingOptions& options = {});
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
  // row without its values. Ends with the file shared (share()).
  bool flush();
  // Puts the file in the library's single-writer, many-readers mode (SWMR):
  // another process may then open it in SWMR read mode while it is written,
  // and finds whole blocks, as it does in a file left by a crash. A file is
  // made in that mode; a change of its structure (a new device, channel or
  // settings, new attributes) takes it out of it, and the writer thread
  // calls this once the changes of a run of jobs are made.
  void share();
  // Whether the file is in that mode now.
  bool readable_while_written() const { return swmr_; }
  // Writes every value held and every row, and flushes: the file then
  // holds all it will. The destructor does it for a file not yet closed.
  bool close_flush();
  // Values the file holds, all channels together (after close_flush():
  // all that it will hold).
  uint64_t values_stored() const;

 private:
  struct Track;
  struct Device;
  Recording(hid_t file, int fd, std::string path, const RecordingOptions& options);
  Track* track(int32_t channel);
  Device* device(const std::string& name);
  bool open_track(Track& t, int32_t channel, const ChannelInfo& info);
  void close_track(Track& t);
  void write_attributes(Track& t, int32_t channel, const ChannelInfo& info);
  void write_device_attributes(Device& d);
  bool make_tables(Device& d);
  bool fail(const std::string& why);
  // The structure of the file is about to change, which the library allows
  // only outside SWMR: the file is closed and opened again for writing.
  // False (failed) when it cannot be opened again.
  bool reshape();
  // Every object handle the recording holds, with its path in the file.
  template <typename Visit>
  void for_each_handle(Visit visit);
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
  // The descriptor the file was created on, kept to open it again without
  // looking its name up (reshape()).
  int fd_;
  std::string path_;
  RecordingOptions options_;
  bool swmr_ = false;  // in SWMR write now
  // The room the disk had at the last look, and the file's claimed end
  // then (bytes), and when.
  uint64_t roomLeft_ = 0;
  uint64_t roomClaimed_ = 0;
  std::chrono::steady_clock::time_point roomAt_{};
  std::atomic<bool> failed_{false};
  std::string failure_;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace tarvo::recording
