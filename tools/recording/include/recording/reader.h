// Reading a recording of format 2 (docs/recording-format.md) in bounded
// memory: what the file holds is listed when it opens (its devices, each
// device's channels in the order they were made with their attributes, the
// frame count and the gaps table), and the values and times are read a
// slab of frames at a time, so a file of any size is read with buffers the
// caller sizes. Format 1 files are refused with a pointer to convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarvo::recording {

// The sensor on a channel, from the channel's sensor_* attributes. Present
// only when the recording names a unit and a usable sensitivity.
struct SensorInfo {
  std::string unit;        // the engineering unit (g, m/s², Pa, ...)
  std::string label;       // free text: model, serial, location
  double sensitivity = 0;  // mV per unit, finite and non-zero
};

struct ReaderChannel {
  std::string name;      // the dataset's name, the channel's short name (A1)
  std::string longName;  // long_name: the channel's name as the client gave it
  std::string unit;      // units: the unit of the values in the file (mV)
  std::string key;
  int32_t channel = -1;          // the channel index the client gave
  double samplingFrequency = 0;  // Hz
  bool hasSensor = false;
  SensorInfo sensor;
  uint64_t frames = 0;  // the dataset's length
};

struct ReaderGap {
  uint64_t firstFrame = 0;  // index on time of the first frame after the gap
  uint64_t framesMissing = 0;
  int32_t cause = 0;  // 1: the stream's time jumped ahead, 2: it went back
};

struct ReaderDevice {
  std::string group;  // the group's name, an identifier (Tarvo_1234)
  std::string name;   // the device's name as the client gave it
  std::string model;
  int64_t serial = -1;
  double samplingFrequency = 0;  // Hz, of the latest block
  uint64_t frames = 0;           // length of the time coordinate
  std::vector<ReaderChannel> channels;
  std::vector<ReaderGap> gaps;
};

// Opened read-only; used from one thread at a time.
class RecordingReader {
 public:
  // nullptr with the reason in *error when path is no recording of format 2.
  static std::unique_ptr<RecordingReader> open(const std::string& path, std::string* error);
  ~RecordingReader();
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;

  const std::string& path() const { return path_; }
  // The root's start_time attribute (ISO 8601 UTC), as written.
  const std::string& start_time() const { return startTime_; }
  const std::vector<ReaderDevice>& devices() const { return devices_; }
  // The device whose group is named group, or nullptr.
  const ReaderDevice* device(const std::string& group) const;

  // Times (ns since 1970) of frames first .. first + out.size() - 1 of a
  // device. false, saying why in *error, when the frames are not all there
  // or the file cannot be read.
  bool read_times(const ReaderDevice& device, uint64_t first, std::span<int64_t> out,
                  std::string* error);
  // Values of frames first .. first + out.size() - 1 of a channel, in the
  // file's unit; a frame past the channel's own length reads NaN, as the
  // channel's fill value says.
  bool read_values(const ReaderDevice& device, const ReaderChannel& channel, uint64_t first,
                   std::span<float> out, std::string* error);

 private:
  RecordingReader() = default;
  // The dataset at path in the file, opened once and kept open so that
  // its chunk cache serves the next slab; -1 when it cannot be opened.
  int64_t dataset(const std::string& path);

  std::string path_;
  std::string startTime_;
  int64_t file_ = -1;  // the HDF5 file's id
  std::vector<ReaderDevice> devices_;
  std::map<std::string, int64_t> open_;
};

}  // namespace tarvo::recording
