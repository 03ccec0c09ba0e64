// One client's recording: an HDF5 file with one extendible float32 dataset
// per channel, named by the channel's key and carrying its description as
// attributes, and beside it under /blocks the time of every block. Chunks
// follow the data: a series starts with chunks near its first size and is
// moved to larger ones as it grows, so a recording of a few values stays a
// few kilobytes while a long one is written in chunks of kChunkValues.
#pragma once

#include <hdf5.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
};

// Used from one thread at a time: the writer thread. Only failed()
// and failure() may be read from another.
class Recording {
 public:
  // Most values per chunk of a channel's dataset (128 KiB), and the fewest.
  static constexpr size_t kChunkValues = 32768;
  static constexpr size_t kMinChunkValues = 64;

  // Creates a new file in dir named after base (never an existing file).
  // nullptr on failure, with the reason in *error.
  static std::unique_ptr<Recording> create(const std::string& dir, const std::string& base,
                                           std::string* error);
  // Creates the file at path, which must not exist yet. nullptr on failure,
  // with the reason in *error; *taken (if given) tells whether the name was
  // already there.
  static std::unique_ptr<Recording> create_file(const std::string& path, std::string* error,
                                                bool* taken = nullptr);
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
  // block's first value within values, the block's time in seconds); values
  // before the first row go on the block before. whole: the last block ends
  // with these values (false: it goes on in the next append, and a failure
  // before that takes it out of the file). False when the recording has
  // failed.
  bool append(int32_t channel, const ChannelInfo& info, const float* values, size_t count,
              const double* blocks, size_t rows, bool whole = true);
  // The channel's description changed: its attributes follow; a new key
  // starts a new dataset at the next append.
  void describe(int32_t channel, const ChannelInfo& info);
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
  Recording(hid_t file, hid_t blocks, std::string path);
  Track* track(int32_t channel);
  bool open_track(Track& t, int32_t channel, const ChannelInfo& info, double firstTime,
                  size_t count, size_t rows);
  void close_track(Track& t);
  void write_attributes(Track& t, int32_t channel, const ChannelInfo& info);
  bool fail(const std::string& why);
  // Flushes the values written, then puts their rows into the block tables
  // and flushes again; all: also the row of a block that goes on.
  bool commit_rows(bool all);
  // Appends the values of first and then of second, and rows block rows
  // (indexes relative to the first value, in t.rows), to the track's
  // datasets; false when it fails, with the datasets as they were.
  bool write_rows(Track& t, const float* first, size_t firstCount, const float* second,
                  size_t secondCount, size_t rows);
  // Writes what the track holds back for a whole chunk.
  bool write_held(Track& t);
  // After a failure: every dataset ends with its last whole block.
  void cut_to_whole_blocks();
  // Bytes the file can still grow by, as far as the file system and the
  // process's file-size limit tell.
  uint64_t room() const;

  hid_t file_;
  hid_t blocks_;
  std::string path_;
  std::atomic<bool> failed_{false};
  std::string failure_;
  std::vector<std::unique_ptr<Track>> tracks_;
};
