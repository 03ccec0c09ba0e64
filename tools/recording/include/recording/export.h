// Exports of a recording to the files other tools read: CSV (a time column
// in ISO 8601 UTC and one in seconds from the start, a column per channel
// with its unit in the header), WAV (one WAV channel per channel, float32,
// the recording's rate; refused across a gap) and MATLAB's MAT 5 (a struct
// per channel; refused past MAT 5's 2 GiB per variable). The recording is
// read a slab of frames at a time and the output written as it goes, so
// memory stays the same whatever the file's size.
//
// The output is written to a new temporary file beside OUT and given OUT's
// name only when complete: a failed export leaves nothing, and an existing
// OUT is replaced only when force is set (otherwise refused, before any
// work and again, without a race, at the end).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::recording {

enum class ExportFormat { Csv, Wav, Mat };
// Mv: what the file holds; V: mV / 1000; Eu: mV / the sensor's sensitivity,
// in the sensor's unit (a channel without a sensor stays in mV).
enum class ExportUnit { Mv, V, Eu };

struct ExportOptions {
  std::string input;
  std::string output;
  ExportFormat format = ExportFormat::Csv;
  std::string device;                 // group name; empty: the file's one device
  std::vector<std::string> channels;  // short names in the order wanted; empty: all
  std::optional<double> from;         // seconds from the device's first frame
  std::optional<double> to;           // likewise, exclusive
  ExportUnit unit = ExportUnit::Mv;
  bool force = false;  // replace an existing output
};

// Called now and then with the work done and the whole, in the same unit.
using ExportProgress = std::function<void(uint64_t done, uint64_t all)>;

struct ExportOutcome {
  bool ok = false;
  std::string error;               // why not, when !ok
  std::vector<std::string> notes;  // what the user should know of a good export
  uint64_t frames = 0;             // frames exported
  uint64_t bytes = 0;              // size of the output
};

ExportOutcome export_recording(const ExportOptions& options, const ExportProgress& progress = {});

}  // namespace tarvo::recording
