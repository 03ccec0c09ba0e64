// Format 1 recordings read with the HDF5 library and written anew through
// Recording, the channels' blocks taken in time order across channels so
// that each lands on its device's frames.
#include "recording/convert.h"

#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "attributes.h"

namespace tarvo::recording {

namespace {

// Blocks a channel gives per round: every channel's blocks of a round lie
// well inside the blocks a device keeps to place other channels' on.
constexpr size_t kRoundBlocks = 256;
// Most values read at once per channel.
constexpr size_t kMostValues = size_t{1} << 20;

// Rows first .. first + count - 1 of a rank-1 float dataset, or of a rank-2
// one of two columns.
bool read_part(hid_t set, hid_t memType, hsize_t first, hsize_t count, hsize_t columns, void* out) {
  hid_t space = H5Dget_space(set);
  const int rank = columns ? 2 : 1;
  hsize_t start[2] = {first, 0}, size[2] = {count, columns};
  hid_t mem = H5Screate_simple(rank, size, nullptr);
  const bool ok = H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, size, nullptr) >= 0 &&
                  H5Dread(set, memType, mem, space, H5P_DEFAULT, out) >= 0;
  H5Sclose(mem);
  H5Sclose(space);
  return ok;
}

struct Names {
  std::vector<std::string> list;
};

herr_t collect(hid_t, const char* name, const H5L_info_t*, void* data) {
  static_cast<Names*>(data)->list.push_back(name);
  return 0;
}

}  // namespace

RecordingFormat recording_format(const std::string& path, std::string* error) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // SWMR read: a recording still being written, or whose writer was
  // killed, opens only so; every other file opens so too.
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  if (file < 0) {
    *error = path + ": not an HDF5 file, or it cannot be read";
    return RecordingFormat::NotARecording;
  }
  RecordingFormat format = RecordingFormat::NotARecording;
  if (text_attribute(file, "format") == "tarvo-recording") {
    format = number_attribute(file, "format_version", 0) == 2 ? RecordingFormat::Format2
                                                              : RecordingFormat::NotARecording;
    if (format == RecordingFormat::NotARecording)
      *error = path + ": a recording of a format version this program does not know";
  } else if (H5Lexists(file, "blocks", H5P_DEFAULT) > 0) {
    format = RecordingFormat::Format1;
  } else {
    *error = path + ": not a Tarvo recording (no format attribute, no /blocks)";
  }
  H5Fclose(file);
  return format;
}

bool read_format1_channels(const std::string& path, std::vector<Format1Channel>& channels,
                           std::string* error) {
  channels.clear();
  if (recording_format(path, error) != RecordingFormat::Format1) {
    if (error->empty()) *error = path + ": not a recording of format 1";
    return false;
  }
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  Names names;
  H5Literate(file, H5_INDEX_NAME, H5_ITER_INC, nullptr, collect, &names);
  int32_t place = 0;
  for (const std::string& name : names.list) {
    H5O_info_t info;
    if (name == "blocks" || H5Oget_info_by_name(file, name.c_str(), &info, H5P_DEFAULT) < 0 ||
        info.type != H5O_TYPE_DATASET)
      continue;
    hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    hid_t space = H5Dget_space(set);
    hsize_t n = 0;
    const bool rank1 = H5Sget_simple_extent_ndims(space) == 1;
    if (rank1) H5Sget_simple_extent_dims(space, &n, nullptr);
    H5Sclose(space);
    Format1Channel c;
    c.dataset = name;
    c.values = n;
    c.channel = static_cast<int32_t>(number_attribute(set, "channel", place));
    c.info.name = text_attribute(set, "name");
    c.info.unit = text_attribute(set, "unit");
    c.info.device = text_attribute(set, "device");
    c.info.key = has_attribute(set, "key") ? text_attribute(set, "key") : name;
    c.info.samplingFrequency = static_cast<float>(number_attribute(set, "sampling frequency", 0));
    c.info.level = static_cast<float>(number_attribute(set, "level", 0));
    c.info.resolution = static_cast<float>(number_attribute(set, "resolution", 0));
    c.info.state = static_cast<int32_t>(number_attribute(set, "state", 0));
    c.info.constant = static_cast<float>(number_attribute(set, "constant", 0));
    H5Dclose(set);
    ++place;
    if (!rank1) continue;
    const std::string rowsName = "blocks/" + name;
    if (H5Lexists(file, "blocks", H5P_DEFAULT) > 0 &&
        H5Lexists(file, rowsName.c_str(), H5P_DEFAULT) > 0) {
      hid_t rows = H5Dopen2(file, rowsName.c_str(), H5P_DEFAULT);
      hid_t rowSpace = H5Dget_space(rows);
      hsize_t dims[2] = {0, 0};
      if (H5Sget_simple_extent_ndims(rowSpace) == 2)
        H5Sget_simple_extent_dims(rowSpace, dims, nullptr);
      H5Sclose(rowSpace);
      if (dims[1] == 2 && dims[0] > 0) {
        c.blocks.resize(static_cast<size_t>(dims[0]) * 2);
        if (H5Dread(rows, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, c.blocks.data()) < 0)
          c.blocks.clear();
      }
      H5Dclose(rows);
    }
    // Rows past the values, or out of order, describe nothing of them.
    std::vector<double> kept;
    for (size_t r = 0; r + 1 < c.blocks.size(); r += 2) {
      const double first = c.blocks[r];
      if (!(first >= 0) || first >= static_cast<double>(c.values) ||
          (!kept.empty() && first <= kept[kept.size() - 2]))
        continue;
      kept.push_back(std::floor(first));
      kept.push_back(c.blocks[r + 1]);
    }
    // Values before the first row have no time: they make a block of their
    // own, right before the first one.
    if (c.values > 0 && (kept.empty() || kept[0] > 0))
      kept.insert(kept.begin(), {0.0, std::numeric_limits<double>::quiet_NaN()});
    c.blocks = std::move(kept);
    channels.push_back(std::move(c));
  }
  H5Fclose(file);
  std::stable_sort(
      channels.begin(), channels.end(),
      [](const Format1Channel& a, const Format1Channel& b) { return a.channel < b.channel; });
  return true;
}

bool convert_format1(const std::string& from, const std::string& to, std::string* error,
                     const std::function<void(uint64_t, uint64_t)>& progress) {
  std::vector<Format1Channel> channels;
  if (!read_format1_channels(from, channels, error)) return false;
  error->clear();
  std::unique_ptr<Recording> out = Recording::create_file(to, error, nullptr, "tarvo-cli convert");
  if (!out) return false;
  hid_t file = H5Fopen(from.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  uint64_t total = 0, done = 0;
  for (const auto& c : channels) total += c.values;
  // Per channel: the next block to give and the dataset.
  std::vector<size_t> next(channels.size(), 0);
  std::vector<hid_t> sets;
  for (size_t i = 0; i < channels.size(); ++i) {
    const Format1Channel& c = channels[i];
    sets.push_back(H5Dopen2(file, c.dataset.c_str(), H5P_DEFAULT));
    // A data server's registration primed the channel with one 0.0.
    if (c.blocks.size() >= 2 && std::isfinite(c.blocks[1])) {
      const uint64_t end = c.blocks.size() >= 4 ? static_cast<uint64_t>(c.blocks[2]) : c.values;
      float first = 1;
      if (end == 1 && read_part(sets.back(), H5T_NATIVE_FLOAT, 0, 1, 0, &first) && first == 0.0f) {
        next[i] = 1;
        ++done;
      }
    }
  }
  std::vector<float> values;
  std::vector<double> rows;
  bool ok = true;
  for (;;) {
    // The round ends at the time of the slowest channel's block a round on:
    // every channel gives its blocks up to it.
    double until = std::numeric_limits<double>::infinity();
    bool left = false;
    for (size_t i = 0; i < channels.size(); ++i) {
      const size_t blocks = channels[i].blocks.size() / 2;
      if (next[i] >= blocks) continue;
      left = true;
      const size_t last = std::min(blocks, next[i] + kRoundBlocks) - 1;
      const double t = channels[i].blocks[2 * last + 1];
      if (std::isfinite(t)) until = std::min(until, t);
    }
    if (!left) break;
    for (size_t i = 0; i < channels.size() && ok; ++i) {
      const Format1Channel& c = channels[i];
      const size_t blocks = c.blocks.size() / 2;
      size_t end = next[i];
      uint64_t count = 0;
      // At least one block, so that a channel whose times are not finite
      // still goes on.
      while (end < blocks && (end == next[i] || !(c.blocks[2 * end + 1] > until))) {
        const uint64_t stop =
            end + 1 < blocks ? static_cast<uint64_t>(c.blocks[2 * end + 2]) : c.values;
        const uint64_t start = static_cast<uint64_t>(c.blocks[2 * end]);
        if (end > next[i] && count + (stop - start) > kMostValues) break;
        count += stop - start;
        ++end;
        if (end - next[i] >= kRoundBlocks) break;
      }
      if (end == next[i]) continue;
      const uint64_t base = static_cast<uint64_t>(c.blocks[2 * next[i]]);
      values.resize(static_cast<size_t>(count));
      rows.clear();
      for (size_t b = next[i]; b < end; ++b) {
        rows.push_back(c.blocks[2 * b] - static_cast<double>(base));
        rows.push_back(c.blocks[2 * b + 1]);
      }
      ok = read_part(sets[i], H5T_NATIVE_FLOAT, base, count, 0, values.data()) &&
           out->append(c.channel, c.info, values.data(), values.size(), rows.data(), end - next[i]);
      if (!ok && error->empty())
        *error = out->failed() ? out->failure() : from + ": cannot read " + c.dataset;
      next[i] = end;
      done += count;
    }
    if (!ok) break;
    if (progress) progress(done, total);
  }
  for (hid_t s : sets) H5Dclose(s);
  H5Fclose(file);
  ok = ok && out->close_flush();
  if (!ok && error->empty()) *error = out->failure();
  const std::string path = out->path();
  out.reset();
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace tarvo::recording
