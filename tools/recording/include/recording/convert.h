// Recordings of the layout before (format 1: a float32 dataset per channel
// in the root, named by its key, with /blocks/<key> beside it) read and
// written anew in format 2 through Recording, so that they open as every
// recording does. Single-threaded: the caller's thread makes every HDF5
// call, and no writer thread may run meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recording/recording.h"

namespace tarvo::recording {

// What the file says of its layout.
enum class RecordingFormat { NotARecording, Format1, Format2 };

// The format of the HDF5 file at path; NotARecording also for a file that
// does not open, with why in *error.
RecordingFormat recording_format(const std::string& path, std::string* error);

// One channel of a format 1 file.
struct Format1Channel {
  std::string dataset;  // its name in the root
  int32_t channel = 0;  // the "channel" attribute, else its place among the datasets
  ChannelInfo info;
  uint64_t values = 0;
  std::vector<double> blocks;  // pairs: index of a block's first value, its time
};

// The channels of a format 1 file, in channel order; false with why in
// *error when it is none.
bool read_format1_channels(const std::string& path, std::vector<Format1Channel>& channels,
                           std::string* error);

// Writes the format 1 recording at from as a new format 2 file at to (never
// an existing one), a bounded part of every channel at a time, so that a
// recording of any size converts in constant memory. A first block of one
// value 0.0 is a data server's priming value and is left out. progress (if
// given) is told the values done and the values in all. False with why in
// *error; a file begun is then removed.
bool convert_format1(const std::string& from, const std::string& to, std::string* error,
                     const std::function<void(uint64_t, uint64_t)>& progress = {});

}  // namespace tarvo::recording
