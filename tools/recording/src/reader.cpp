// Format 2 recordings read through the HDF5 C API: the layout listed once
// when the file opens, values and times read as hyperslabs of frames.
#include "recording/reader.h"

#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "attributes.h"
#include "recording/convert.h"

namespace tarvo::recording {
namespace {

// Bytes of chunk cache per dataset read.
constexpr size_t kChunkCacheBytes = size_t{256} << 10;

// Names in a group in the order they were made.
herr_t collect(hid_t, const char* name, const H5L_info_t*, void* data) {
  static_cast<std::vector<std::string>*>(data)->push_back(name);
  return 0;
}

std::vector<std::string> members(hid_t group) {
  std::vector<std::string> names;
  hsize_t at = 0;
  // Files whose creation order is not tracked fall back to name order.
  if (H5Literate(group, H5_INDEX_CRT_ORDER, H5_ITER_INC, &at, collect, &names) < 0) {
    names.clear();
    at = 0;
    H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, &at, collect, &names);
  }
  return names;
}

H5O_type_t object_type(hid_t where, const std::string& name) {
  // Only the basic fields: the whole of them walks every chunk index of a
  // dataset to count its size, which costs memory in proportion to the
  // file.
  H5O_info_t info;
  if (H5Oget_info_by_name2(where, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0)
    return H5O_TYPE_UNKNOWN;
  return info.type;
}

// Length of a rank-1 dataset; false for any other shape.
bool length_of(hid_t set, uint64_t& length) {
  hid_t space = H5Dget_space(set);
  hsize_t n = 0;
  const bool rank1 = H5Sget_simple_extent_ndims(space) == 1;
  if (rank1) H5Sget_simple_extent_dims(space, &n, nullptr);
  H5Sclose(space);
  length = n;
  return rank1;
}

bool read_gaps(hid_t group, std::vector<ReaderGap>& gaps) {
  if (H5Lexists(group, "gaps", H5P_DEFAULT) <= 0) return true;
  hid_t set = H5Dopen2(group, "gaps", H5P_DEFAULT);
  if (set < 0) return false;
  uint64_t n = 0;
  bool ok = length_of(set, n);
  if (ok && n > 0) {
    hid_t mem = H5Tcreate(H5T_COMPOUND, sizeof(ReaderGap));
    H5Tinsert(mem, "first_frame", HOFFSET(ReaderGap, firstFrame), H5T_NATIVE_UINT64);
    H5Tinsert(mem, "frames_missing", HOFFSET(ReaderGap, framesMissing), H5T_NATIVE_UINT64);
    H5Tinsert(mem, "cause", HOFFSET(ReaderGap, cause), H5T_NATIVE_INT32);
    gaps.resize(static_cast<size_t>(n));
    ok = H5Dread(set, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, gaps.data()) >= 0;
    H5Tclose(mem);
  }
  H5Dclose(set);
  return ok;
}

ReaderChannel read_channel(hid_t set, const std::string& name, uint64_t frames) {
  ReaderChannel c;
  c.name = name;
  c.longName = text_attribute(set, "long_name");
  c.unit = text_attribute(set, "units");
  c.key = text_attribute(set, "key");
  c.channel = static_cast<int32_t>(number_attribute(set, "channel", -1));
  c.samplingFrequency = number_attribute(set, "sampling_frequency", 0);
  c.frames = frames;
  c.sensor.unit = text_attribute(set, "sensor_unit");
  c.sensor.label = text_attribute(set, "sensor_label");
  c.sensor.sensitivity = number_attribute(set, "sensor_sensitivity", 0);
  // A sensitivity of 0 or not finite would turn every value into an
  // infinity or NaN: no usable sensor.
  c.hasSensor =
      !c.sensor.unit.empty() && std::isfinite(c.sensor.sensitivity) && c.sensor.sensitivity != 0;
  return c;
}

bool read_device(hid_t file, const std::string& group, ReaderDevice& d, std::string* error) {
  hid_t g = H5Gopen2(file, group.c_str(), H5P_DEFAULT);
  if (g < 0) {
    *error = "device " + group + ": its group cannot be opened";
    return false;
  }
  d.group = group;
  d.name = text_attribute(g, "name");
  d.model = text_attribute(g, "model");
  d.serial = static_cast<int64_t>(number_attribute(g, "serial", -1));
  d.samplingFrequency = number_attribute(g, "sampling_frequency", 0);
  bool ok = true;
  hid_t time = H5Dopen2(g, "time", H5P_DEFAULT);
  if (time < 0 || !length_of(time, d.frames)) ok = false;
  if (time >= 0) H5Dclose(time);
  for (const std::string& name : members(g)) {
    if (!ok || object_type(g, name) != H5O_TYPE_DATASET) continue;
    hid_t set = H5Dopen2(g, name.c_str(), H5P_DEFAULT);
    uint64_t n = 0;
    // A channel is a float dataset on time that carries its key.
    hid_t type = set >= 0 ? H5Dget_type(set) : -1;
    if (type >= 0 && H5Tget_class(type) == H5T_FLOAT && has_attribute(set, "key") &&
        length_of(set, n))
      d.channels.push_back(read_channel(set, name, n));
    if (type >= 0) H5Tclose(type);
    if (set >= 0) H5Dclose(set);
  }
  ok = ok && read_gaps(g, d.gaps);
  H5Gclose(g);
  if (!ok) *error = "device " + group + ": its time or gaps cannot be read";
  return ok;
}

}  // namespace

std::unique_ptr<RecordingReader> RecordingReader::open(const std::string& path,
                                                       std::string* error) {
  error->clear();
  switch (recording_format(path, error)) {
    case RecordingFormat::NotARecording:
      return nullptr;
    case RecordingFormat::Format1:
      *error = path + ": a recording of format 1; tarvo-cli convert writes it in the current one";
      return nullptr;
    case RecordingFormat::Format2:
      break;
  }
  std::unique_ptr<RecordingReader> r(new RecordingReader);
  r->path_ = path;
  // SWMR read, as for its format: a recording still being written, or
  // whose writer was killed, opens only so.
  r->file_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  if (r->file_ < 0) {
    *error = path + ": cannot be opened";
    return nullptr;
  }
  r->startTime_ = text_attribute(r->file_, "start_time");
  for (const std::string& name : members(r->file_)) {
    if (object_type(r->file_, name) != H5O_TYPE_GROUP) continue;
    ReaderDevice d;
    if (!read_device(r->file_, name, d, error)) {
      *error = path + ": " + *error;
      return nullptr;
    }
    r->devices_.push_back(std::move(d));
  }
  return r;
}

RecordingReader::~RecordingReader() {
  for (auto& [name, set] : open_)
    if (set >= 0) H5Dclose(set);
  if (file_ >= 0) H5Fclose(file_);
}

const ReaderDevice* RecordingReader::device(const std::string& group) const {
  for (const ReaderDevice& d : devices_)
    if (d.group == group) return &d;
  return nullptr;
}

int64_t RecordingReader::dataset(const std::string& path) {
  auto it = open_.find(path);
  if (it != open_.end()) return it->second;
  // Slabs take whole chunks in order, so a chunk is seldom wanted again:
  // a cache of two full chunks (128 KiB each) rather than the default
  // 1 MiB per dataset, which for 56 channels would be most of the memory.
  hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
  H5Pset_chunk_cache(dapl, H5D_CHUNK_CACHE_NSLOTS_DEFAULT, kChunkCacheBytes,
                     H5D_CHUNK_CACHE_W0_DEFAULT);
  const hid_t set = H5Dopen2(file_, path.c_str(), dapl);
  H5Pclose(dapl);
  open_.emplace(path, set);
  return set;
}

namespace {

// Rows first .. first + count - 1 of a rank-1 dataset.
bool read_rows(hid_t set, hid_t memType, uint64_t first, uint64_t count, void* out) {
  if (set < 0) return false;
  if (count == 0) return true;
  hid_t space = H5Dget_space(set);
  const hsize_t start = first, size = count;
  hid_t mem = H5Screate_simple(1, &size, nullptr);
  const bool ok =
      H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &size, nullptr) >= 0 &&
      H5Dread(set, memType, mem, space, H5P_DEFAULT, out) >= 0;
  H5Sclose(mem);
  H5Sclose(space);
  return ok;
}

}  // namespace

bool RecordingReader::read_times(const ReaderDevice& device, uint64_t first, std::span<int64_t> out,
                                 std::string* error) {
  if (first > device.frames || out.size() > device.frames - first) {
    *error = device.group + ": frames past the end of its time";
    return false;
  }
  if (read_rows(dataset(device.group + "/time"), H5T_NATIVE_INT64, first, out.size(), out.data()))
    return true;
  *error = path_ + ": cannot read " + device.group + "/time";
  return false;
}

bool RecordingReader::read_values(const ReaderDevice& device, const ReaderChannel& channel,
                                  uint64_t first, std::span<float> out, std::string* error) {
  if (first > device.frames || out.size() > device.frames - first) {
    *error = device.group + ": frames past the end of its time";
    return false;
  }
  // A channel cut short (a crash before its last values were brought to the
  // length of the time axis) reads NaN past its end, as its fill value.
  const uint64_t held =
      first < channel.frames ? std::min<uint64_t>(out.size(), channel.frames - first) : 0;
  if (!read_rows(dataset(device.group + "/" + channel.name), H5T_NATIVE_FLOAT, first, held,
                 out.data())) {
    *error = path_ + ": cannot read " + device.group + "/" + channel.name;
    return false;
  }
  for (size_t i = static_cast<size_t>(held); i < out.size(); ++i)
    out[i] = std::numeric_limits<float>::quiet_NaN();
  return true;
}

}  // namespace tarvo::recording
