#include "recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr hsize_t kBlockChunkRows = 1024;

// Removes an attribute of that name if there is one, so that it can be made
// again with a new value (a text may change its length).
void drop_attribute(hid_t obj, const char* name) {
  if (H5Aexists(obj, name) > 0) H5Adelete(obj, name);
}

bool put_attribute(hid_t obj, const char* name, hid_t fileType, hid_t memType, const void* value) {
  drop_attribute(obj, name);
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t attr = H5Acreate2(obj, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT);
  bool ok = attr >= 0 && H5Awrite(attr, memType, value) >= 0;
  if (attr >= 0) H5Aclose(attr);
  H5Sclose(space);
  return ok;
}

bool put_text(hid_t obj, const char* name, const std::string& value) {
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  const char* p = value.c_str();
  bool ok = put_attribute(obj, name, type, type, &p);
  H5Tclose(type);
  return ok;
}

bool put_float(hid_t obj, const char* name, float v) {
  return put_attribute(obj, name, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, &v);
}

bool put_double(hid_t obj, const char* name, double v) {
  return put_attribute(obj, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &v);
}

bool put_int(hid_t obj, const char* name, int32_t v) {
  return put_attribute(obj, name, H5T_STD_I32LE, H5T_NATIVE_INT32, &v);
}

// A key is a client's text: it names one object in the file's root and must
// not reach into groups ('/') or mean the root itself.
std::string object_name(const std::string& key, int32_t channel) {
  std::string name = key;
  for (char& c : name)
    if (c == '/') c = '_';
  if (name.empty() || name == ".") name = "channel_" + std::to_string(channel);
  return name;
}

// Makes an empty extendible chunked dataset of rank 1 or 2 (columns).
hid_t make_dataset(hid_t where, const std::string& name, hid_t type, hsize_t columns,
                   hsize_t chunkRows) {
  hsize_t dims[2] = {0, columns};
  hsize_t maxDims[2] = {H5S_UNLIMITED, columns};
  hsize_t chunk[2] = {chunkRows, columns};
  int rank = columns ? 2 : 1;
  hid_t space = H5Screate_simple(rank, dims, maxDims);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, rank, chunk);
  // Every value is written before it is read: no fill of new chunks.
  H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER);
  hid_t set = H5Dcreate2(where, name.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  H5Pclose(dcpl);
  H5Sclose(space);
  return set;
}

// Appends rows to a dataset made by make_dataset; at is its current length.
bool append_rows(hid_t set, hsize_t at, hsize_t rows, hsize_t columns, hid_t memType,
                 const void* data) {
  if (rows == 0) return true;
  int rank = columns ? 2 : 1;
  hsize_t size[2] = {at + rows, columns};
  if (H5Dset_extent(set, size) < 0) return false;
  hid_t file = H5Dget_space(set);
  hsize_t start[2] = {at, 0};
  hsize_t count[2] = {rows, columns};
  hid_t mem = H5Screate_simple(rank, count, nullptr);
  bool ok = H5Sselect_hyperslab(file, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
            H5Dwrite(set, memType, mem, file, H5P_DEFAULT, data) >= 0;
  H5Sclose(mem);
  H5Sclose(file);
  return ok;
}

}  // namespace

struct Recording::Track {
  hid_t data = -1;
  hid_t blocks = -1;
  std::string key;            // the key the datasets were opened for
  double firstTime = 0;       // time of the first block, seconds
  hsize_t written = 0;        // values in the file
  hsize_t blocksWritten = 0;  // rows of the block table in the file
  std::vector<double> rows;   // the block rows being written, indexes made absolute
};

std::unique_ptr<Recording> Recording::create(const std::string& dir, const std::string& base,
                                             std::string* error) {
  for (int n = 1; n <= 1000; ++n) {
    std::string path = dir + "/" + base;
    if (n > 1) path += '-' + std::to_string(n);
    path += ".h5";
    // Claim the name first, so that no existing file is ever overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error = path + ": " + std::strerror(errno);
      return nullptr;
    }
    ::close(fd);
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t blocks = file >= 0 ? H5Gcreate2(file, "blocks", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)
                             : H5I_INVALID_HID;
    if (blocks < 0) {
      if (file >= 0) H5Fclose(file);
      ::unlink(path.c_str());
      *error = path + ": cannot create the HDF5 file";
      return nullptr;
    }
    return std::unique_ptr<Recording>(new Recording(file, blocks, path));
  }
  *error = dir + "/" + base + ": every name is taken";
  return nullptr;
}

Recording::Recording(hid_t file, hid_t blocks, std::string path)
    : file_(file), blocks_(blocks), path_(std::move(path)) {}

Recording::~Recording() {
  if (!failed()) flush();
  for (auto& t : tracks_)
    if (t) close_track(*t);
  H5Gclose(blocks_);
  H5Fclose(file_);
}

bool Recording::fail(const std::string& why) {
  if (!failed()) {
    failure_ = path_ + ": " + why;
    failed_.store(true, std::memory_order_release);
  }
  return false;
}

Recording::Track* Recording::track(int32_t channel) {
  if (channel < 0) return nullptr;
  auto index = static_cast<size_t>(channel);
  if (tracks_.size() <= index) tracks_.resize(index + 1);
  if (!tracks_[index]) tracks_[index] = std::make_unique<Track>();
  return tracks_[index].get();
}

bool Recording::open_track(Track& t, int32_t channel, const ChannelInfo& info, double firstTime) {
  // Two channels may be given one key; each still gets a dataset of its own.
  std::string base = object_name(info.key, channel);
  std::string name = base;
  for (int n = 2; H5Lexists(file_, name.c_str(), H5P_DEFAULT) > 0; ++n)
    name = base + "~" + std::to_string(n);
  t.data = make_dataset(file_, name, H5T_IEEE_F32LE, 0, kChunkValues);
  t.blocks = t.data >= 0 ? make_dataset(blocks_, name, H5T_IEEE_F64LE, 2, kBlockChunkRows) : -1;
  if (t.blocks < 0) {
    close_track(t);
    return fail("cannot create the dataset " + name);
  }
  t.key = info.key;
  t.firstTime = firstTime;
  t.written = 0;
  t.blocksWritten = 0;
  write_attributes(t, channel, info);
  return true;
}

void Recording::close_track(Track& t) {
  if (t.data >= 0) H5Dclose(t.data);
  if (t.blocks >= 0) H5Dclose(t.blocks);
  t.data = t.blocks = -1;
}

void Recording::write_attributes(Track& t, int32_t channel, const ChannelInfo& info) {
  bool ok = put_text(t.data, "name", info.name) && put_text(t.data, "unit", info.unit) &&
            put_text(t.data, "device", info.device) &&
            put_float(t.data, "sampling frequency", info.samplingFrequency) &&
            put_float(t.data, "level", info.level) &&
            put_float(t.data, "resolution", info.resolution) &&
            put_double(t.data, "first time stamp", t.firstTime) &&
            put_text(t.data, "key", info.key) && put_int(t.data, "channel", channel) &&
            put_int(t.data, "state", info.state) && put_float(t.data, "constant", info.constant);
  if (!ok) fail("cannot write the attributes of channel " + std::to_string(channel));
}

bool Recording::append(int32_t channel, const ChannelInfo& info, const float* values, size_t count,
                       const double* blocks, size_t rows) {
  if (failed()) return false;
  Track* t = track(channel);
  if (!t) return false;
  if (t->data < 0 && !open_track(*t, channel, info, rows ? blocks[1] : 0)) return false;
  t->rows.assign(blocks, blocks + 2 * rows);
  for (size_t i = 0; i < rows; ++i) t->rows[2 * i] += static_cast<double>(t->written);
  if (!append_rows(t->data, t->written, count, 0, H5T_NATIVE_FLOAT, values) ||
      !append_rows(t->blocks, t->blocksWritten, rows, 2, H5T_NATIVE_DOUBLE, t->rows.data()))
    return fail("cannot write to the file");
  t->written += count;
  t->blocksWritten += rows;
  return true;
}

void Recording::describe(int32_t channel, const ChannelInfo& info) {
  if (failed() || channel < 0 || static_cast<size_t>(channel) >= tracks_.size() ||
      !tracks_[channel] || tracks_[channel]->data < 0)
    return;
  Track& t = *tracks_[channel];
  // A channel under a new key is a new series: the old one ends here.
  if (t.key != info.key)
    close_track(t);
  else
    write_attributes(t, channel, info);
}

bool Recording::flush() {
  if (failed()) return false;
  if (H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) return fail("cannot flush the file");
  return true;
}
