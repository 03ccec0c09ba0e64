// One client's recording on disk: the datasets and block tables of its
// channels, their chunking, and how a write that cannot be done is stopped
// short so that the file stays whole.
#include "recording/recording.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// Longest values wait for the rest of their chunk before they are written
// at a flush.
constexpr auto kHoldAtMost = std::chrono::milliseconds(250);

// Rows per chunk of a block table: most (16 KiB) and fewest.
constexpr hsize_t kBlockChunkRows = 1024;
constexpr hsize_t kMinBlockChunkRows = 16;

// Bytes kept free for closing a file cleanly: the library writes the last
// of its bookkeeping when the file is flushed and closed, and a file whose
// bookkeeping could not be written cannot be opened.
constexpr uint64_t kCloseReserve = 256 * 1024;

// Bytes a file of fd can still grow by past its size, as far as its file
// system and the process's file-size limit tell.
uint64_t room_after(int fd, uint64_t claimed) {
  struct stat st;
  const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t end = std::max(claimed, size);
  uint64_t room = UINT64_MAX;
  struct statvfs fs;
  if (::fstatvfs(fd, &fs) == 0) {
    uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    room = free > end - size ? free - (end - size) : 0;
  }
  rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    room = std::min<uint64_t>(room, limit.rlim_cur > end ? limit.rlim_cur - end : 0);
  return room;
}

// Rows per chunk for a series about to hold rows: eight times that, rounded
// up to a power of two, within [least, most]. The factor leaves room to grow
// before the series has to move to larger chunks again.
hsize_t chunk_for(hsize_t rows, hsize_t least, hsize_t most) {
  hsize_t chunk = least;
  while (chunk < most && chunk < rows * 8) chunk *= 2;
  return std::min(chunk, most);
}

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

// One extendible chunked dataset of rank 1 (columns 0) or 2: a channel's
// values or its block table. Values past the rows written read as NaN.
struct Series {
  hid_t set = -1;
  hsize_t rows = 0;       // rows in the file
  hsize_t chunkRows = 0;  // rows per chunk
  hsize_t columns = 0;
  hid_t fileType = -1;
  hid_t memType = -1;
  size_t rowBytes = 0;  // of one row in memory
};

// Makes an empty series in where, linked under name, or anonymous when name
// is null (to be linked once it is filled).
hid_t make_dataset(hid_t where, const char* name, const Series& s) {
  hsize_t dims[2] = {0, s.columns};
  hsize_t maxDims[2] = {H5S_UNLIMITED, s.columns};
  hsize_t chunk[2] = {s.chunkRows, s.columns};
  int rank = s.columns ? 2 : 1;
  hid_t space = H5Screate_simple(rank, dims, maxDims);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, rank, chunk);
  // What a chunk holds past the last value written: not whatever the disk
  // had there.
  const float nanFloat = std::numeric_limits<float>::quiet_NaN();
  const double nanDouble = std::numeric_limits<double>::quiet_NaN();
  if (s.rowBytes == sizeof(float))
    H5Pset_fill_value(dcpl, H5T_NATIVE_FLOAT, &nanFloat);
  else
    H5Pset_fill_value(dcpl, H5T_NATIVE_DOUBLE, &nanDouble);
  H5Pset_fill_time(dcpl, H5D_FILL_TIME_IFSET);
  hid_t set = name ? H5Dcreate2(where, name, s.fileType, space, H5P_DEFAULT, dcpl, H5P_DEFAULT)
                   : H5Dcreate_anon(where, s.fileType, space, dcpl, H5P_DEFAULT);
  H5Pclose(dcpl);
  H5Sclose(space);
  return set;
}

// Appends rows to the series. On failure the series is cut back to the rows
// it had, so that its extent never claims rows that were not written.
bool append_rows(Series& s, hsize_t rows, const void* data) {
  if (rows == 0) return true;
  int rank = s.columns ? 2 : 1;
  hsize_t size[2] = {s.rows + rows, s.columns};
  if (H5Dset_extent(s.set, size) < 0) return false;
  hid_t file = H5Dget_space(s.set);
  hsize_t start[2] = {s.rows, 0};
  hsize_t count[2] = {rows, s.columns};
  hid_t mem = H5Screate_simple(rank, count, nullptr);
  bool ok = file >= 0 && mem >= 0 &&
            H5Sselect_hyperslab(file, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
            H5Dwrite(s.set, s.memType, mem, file, H5P_DEFAULT, data) >= 0;
  if (mem >= 0) H5Sclose(mem);
  if (file >= 0) H5Sclose(file);
  if (ok) {
    s.rows += rows;
  } else {
    hsize_t back[2] = {s.rows, s.columns};
    H5Dset_extent(s.set, back);
  }
  return ok;
}

// Appends n float values to a series of rank 1. Whole chunks that start on a
// chunk boundary go to the file as they are, one call each, with no
// selection and no conversion (the file's floats are the machine's); the
// rest takes the general way.
bool append_values(Series& s, const float* data, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    const hsize_t chunk = s.chunkRows;
    if (n == 0 || s.columns != 0 || s.rows % chunk != 0 || n % chunk != 0)
      return append_rows(s, n, data);
    hsize_t size[1] = {s.rows + n};
    if (H5Dset_extent(s.set, size) < 0) return false;
    for (hsize_t at = 0; at < n; at += chunk) {
      hsize_t offset[1] = {s.rows + at};
      if (H5Dwrite_chunk(s.set, H5P_DEFAULT, 0, offset, chunk * sizeof(float), data + at) < 0) {
        hsize_t back[1] = {s.rows};
        H5Dset_extent(s.set, back);
        return false;
      }
    }
    s.rows += n;
    return true;
  } else {
    return append_rows(s, n, data);
  }
}

// Moves the series to chunks of chunkRows: a new dataset with its rows takes
// the old one's name. The old one stays as it was when this fails.
bool rechunk(Series& s, hid_t where, const std::string& name, hsize_t chunkRows) {
  std::vector<uint8_t> rows(static_cast<size_t>(s.rows) * s.rowBytes);
  if (s.rows && H5Dread(s.set, s.memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()) < 0)
    return false;
  Series moved = s;
  moved.chunkRows = chunkRows;
  moved.rows = 0;
  moved.set = make_dataset(where, nullptr, moved);
  if (moved.set < 0) return false;
  if (!append_rows(moved, s.rows, rows.data()) || H5Ldelete(where, name.c_str(), H5P_DEFAULT) < 0) {
    H5Dclose(moved.set);
    return false;
  }
  if (H5Olink(moved.set, where, name.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0) {
    // The name is gone with the old dataset: keep writing to the moved one.
    H5Dclose(s.set);
    s = moved;
    return false;
  }
  H5Dclose(s.set);
  s = moved;
  return true;
}

}  // namespace

struct Recording::Track {
  Series data;
  Series blocks;
  std::string name;           // of both datasets
  std::string key;            // the key the datasets were opened for
  double firstTime = 0;       // time of the first block, seconds
  std::vector<double> rows;   // the block rows being written, indexes made absolute
  // Once a series is in full chunks, values are written a whole chunk at a
  // time: a chunk written in part is read back and written again when the
  // rest comes (there is no chunk cache). What does not fill a chunk waits
  // here, with the rows of the blocks that begin in it (their indexes count
  // from the first value held), until the next append or the flush.
  std::vector<float> held;
  std::vector<double> heldRows;
  std::chrono::steady_clock::time_point heldSince;  // when the first held value came
  // Rows of blocks whose values are written, waiting for the flush that
  // puts those values on the disk: only then do they go into the block
  // table, so that a table never claims values the file does not hold.
  std::vector<double> unflushedRows;
  uint64_t earlierValues = 0;  // in the series this channel had under earlier keys
  // Index of the last row written; its block is whole in the file unless
  // some of its values are held, or the last append said it goes on.
  hsize_t lastRowStart = 0;
  bool lastOpen = false;
};

std::unique_ptr<Recording> Recording::create(const std::string& dir, const std::string& base,
                                             std::string* error) {
  for (int n = 1; n <= 1000; ++n) {
    std::string path = dir + "/" + base;
    if (n > 1) path += '-' + std::to_string(n);
    path += ".h5";
    bool taken = false;
    auto made = create_file(path, error, &taken);
    if (!taken) return made;
  }
  *error = dir + "/" + base + ": every name is taken";
  return nullptr;
}

std::unique_ptr<Recording> Recording::create_file(const std::string& path, std::string* error,
                                                  bool* taken) {
  // The name is looked up once, by this exclusive create: an existing file
  // or link of that name, even one swapped in a moment ago by another user
  // of a shared directory, is never written through. The library then
  // opens the file through the descriptor (/proc/self/fd), not the name.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (taken) *taken = errno == EEXIST || errno == ELOOP;
    *error = path + ": " + std::strerror(errno == ELOOP ? EEXIST : errno);
    return nullptr;
  }
  if (taken) *taken = false;
  // Gives the name back, if it is still the file made here.
  auto abandon = [&](const std::string& why) {
    struct stat mine, named;
    if (::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
      ::unlink(path.c_str());
    ::close(fd);
    *error = path + ": " + why;
    return nullptr;
  };
  // A file the library cannot close whole stays open in it for good: none
  // is begun without room for its closing.
  if (room_after(fd, 0) < kCloseReserve) return abandon("cannot create the file: the disk is full");

  // No chunk cache: every write reaches the file before it returns, so a
  // failing one is the one that reports it, and what came before is there.
  hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_cache(fapl, 0, 0, 0, 1.0);
  // Chunk index nodes of 8 entries, not 64: a channel of a few values
  // then costs about a kilobyte of index, not four, and a long one still
  // finds any of its chunks in a few steps.
  hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
  H5Pset_istore_k(fcpl, 4);
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  hid_t file = H5Fcreate(own.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
  H5Pclose(fcpl);
  H5Pclose(fapl);
  hid_t blocks = file >= 0 ? H5Gcreate2(file, "blocks", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)
                           : H5I_INVALID_HID;
  // Written out at once: until the first flush the file would hold only
  // its superblock, which no reader can open.
  if (blocks < 0 || H5Fflush(file, H5F_SCOPE_LOCAL) < 0) {
    if (blocks >= 0) H5Gclose(blocks);
    if (file >= 0) H5Fclose(file);
    return abandon("cannot create the HDF5 file");
  }
  // The library keeps a descriptor of its own.
  ::close(fd);
  return std::unique_ptr<Recording>(new Recording(file, blocks, path));
}

Recording::Recording(hid_t file, hid_t blocks, std::string path)
    : file_(file), blocks_(blocks), path_(std::move(path)) {}

Recording::~Recording() {
  if (!failed()) close_flush();
  for (auto& t : tracks_)
    if (t) close_track(*t);
  H5Gclose(blocks_);
  H5Fclose(file_);
  // What the library and the heap kept for this file goes back to the
  // system: a recording of many channels takes tens of megabytes of small
  // allocations, which would otherwise stay with the process at their peak.
  H5garbage_collect();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool Recording::fail(const std::string& why) {
  if (!failed()) {
    failure_ = path_ + ": " + why;
    failed_.store(true, std::memory_order_release);
    cut_to_whole_blocks();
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

bool Recording::open_track(Track& t, int32_t channel, const ChannelInfo& info, double firstTime,
                           size_t count, size_t rows) {
  // Two channels may be given one key; each still gets a dataset of its own.
  std::string base = object_name(info.key, channel);
  std::string name = base;
  for (int n = 2; H5Lexists(file_, name.c_str(), H5P_DEFAULT) > 0; ++n)
    name = base + "~" + std::to_string(n);
  t.data = Series{-1, 0, chunk_for(count, kMinChunkValues, kChunkValues), 0, H5T_IEEE_F32LE,
                  H5T_NATIVE_FLOAT, sizeof(float)};
  t.blocks = Series{-1, 0, chunk_for(rows, kMinBlockChunkRows, kBlockChunkRows), 2,
                    H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 2 * sizeof(double)};
  t.data.set = make_dataset(file_, name.c_str(), t.data);
  t.blocks.set = t.data.set >= 0 ? make_dataset(blocks_, name.c_str(), t.blocks) : -1;
  if (t.blocks.set < 0) {
    close_track(t);
    return fail("cannot create the dataset " + name);
  }
  t.name = name;
  t.key = info.key;
  t.firstTime = firstTime;
  write_attributes(t, channel, info);
  return !failed();
}

void Recording::close_track(Track& t) {
  if (t.data.set >= 0) t.earlierValues += t.data.rows;
  if (t.data.set >= 0) H5Dclose(t.data.set);
  if (t.blocks.set >= 0) H5Dclose(t.blocks.set);
  t.data.set = t.blocks.set = -1;
}

void Recording::write_attributes(Track& t, int32_t channel, const ChannelInfo& info) {
  hid_t d = t.data.set;
  bool ok = put_text(d, "name", info.name) && put_text(d, "unit", info.unit) &&
            put_text(d, "device", info.device) &&
            put_float(d, "sampling frequency", info.samplingFrequency) &&
            put_float(d, "level", info.level) && put_float(d, "resolution", info.resolution) &&
            put_double(d, "first time stamp", t.firstTime) && put_text(d, "key", info.key) &&
            put_int(d, "channel", channel) && put_int(d, "state", info.state) &&
            put_float(d, "constant", info.constant);
  if (!ok) fail("cannot write the attributes of channel " + std::to_string(channel));
}

uint64_t Recording::room() const {
  // Space the library has claimed past the end of the file is written at
  // the next flush: it is not free any more.
  haddr_t claimed = 0;
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file_, H5P_DEFAULT, &handle) < 0 || !handle) return 0;
  if (H5Fget_eoa(file_, &claimed) < 0) claimed = 0;
  return room_after(*static_cast<int*>(handle), claimed);
}

bool Recording::append(int32_t channel, const ChannelInfo& info, const float* values, size_t count,
                       const double* blocks, size_t rows, bool whole) {
  if (failed()) return false;
  Track* t = track(channel);
  if (!t) return false;
  // Stop while the file can still be closed whole, rather than let a write
  // fail half done: at most twice the values and rows (a move to larger
  // chunks copies them), whole chunks at either end, what every channel
  // holds back for a whole chunk (written when the file closes), and the
  // reserve.
  uint64_t held = 0;
  for (auto& other : tracks_) {
    if (other && !other->held.empty()) held += kChunkValues * sizeof(float);
    if (other && !other->unflushedRows.empty()) held += kBlockChunkRows * 2 * sizeof(double);
  }
  uint64_t need = 2 * (count * sizeof(float) + kChunkValues * sizeof(float)) + held +
                  2 * (rows * 2 * sizeof(double) + kBlockChunkRows * 2 * sizeof(double)) +
                  kCloseReserve;
  if (uint64_t left = room(); left < need)
    return fail("cannot write to the file: the disk is full (" + std::to_string(left / 1024) +
                " KiB left)");
  if (t->data.set < 0 && !open_track(*t, channel, info, rows ? blocks[1] : 0, count, rows))
    return false;
  // A series that outgrows its chunks moves to larger ones; its attributes
  // are those of the values being appended.
  hsize_t chunk = chunk_for(t->data.rows + t->held.size() + count, kMinChunkValues, kChunkValues);
  if (chunk > t->data.chunkRows) {
    if (!rechunk(t->data, file_, t->name, chunk)) return fail("cannot write to the file");
    write_attributes(*t, channel, info);
  }
  hsize_t blockChunk = chunk_for(t->blocks.rows + t->unflushedRows.size() / 2 + rows,
                                kMinBlockChunkRows, kBlockChunkRows);
  if (blockChunk > t->blocks.chunkRows && !rechunk(t->blocks, blocks_, t->name, blockChunk))
    return fail("cannot write to the file");

  // Held values come first; then what fills whole chunks is written, from
  // where the values are, and the rest is held, once the series is in full
  // chunks. Row indexes count from the first held value.
  size_t heldCount = t->held.size();
  size_t total = heldCount + count;
  t->rows = t->heldRows;
  for (size_t i = 0; i < rows; ++i) {
    t->rows.push_back(blocks[2 * i] + static_cast<double>(heldCount));
    t->rows.push_back(blocks[2 * i + 1]);
  }
  size_t write = total;
  if (t->data.chunkRows == kChunkValues) {
    hsize_t end = (t->data.rows + total) / kChunkValues * kChunkValues;
    write = end > t->data.rows ? static_cast<size_t>(end - t->data.rows) : 0;
  }
  size_t writeRows = 0;
  while (writeRows < t->rows.size() / 2 && t->rows[2 * writeRows] < static_cast<double>(write))
    ++writeRows;
  std::vector<double> restRows(t->rows.begin() + static_cast<std::ptrdiff_t>(2 * writeRows),
                               t->rows.end());
  for (size_t i = 0; i < restRows.size(); i += 2) restRows[i] -= static_cast<double>(write);
  if (write > 0) {
    // The held values and the first of the new ones make one chunk.
    size_t first = std::min(write, heldCount);
    hsize_t heldEnd = t->data.rows + heldCount;
    hsize_t chunkEnd = (heldEnd + kChunkValues - 1) / kChunkValues * kChunkValues;
    size_t topUp = write > heldCount && heldCount > 0
                       ? std::min(write - heldCount, static_cast<size_t>(chunkEnd - heldEnd))
                       : 0;
    if (topUp) t->held.insert(t->held.end(), values, values + topUp);
    size_t fromHeld = first + topUp;
    if (!write_rows(*t, t->held.data(), fromHeld, values + topUp, write - fromHeld, writeRows))
      return false;
    // The held values all went (write is at least the held count once
    // something is written: the held are fewer than a chunk).
    t->held.clear();
  }
  size_t used = write > heldCount ? write - heldCount : 0;
  if (t->held.empty() && used < count) t->heldSince = std::chrono::steady_clock::now();
  t->held.insert(t->held.end(), values + used, values + count);
  t->heldRows = std::move(restRows);
  t->lastOpen = !whole;
  return true;
}

bool Recording::write_rows(Track& t, const float* first, size_t firstCount, const float* second,
                           size_t secondCount, size_t rows) {
  if (firstCount + secondCount == 0 && rows == 0) return true;
  for (size_t i = 0; i < rows; ++i) t.rows[2 * i] += static_cast<double>(t.data.rows);
  hsize_t before = t.data.rows;
  bool ok = append_values(t.data, first, firstCount) && append_values(t.data, second, secondCount);
  if (!ok) {
    // Values without their block rows would belong to the block before:
    // they go too.
    hsize_t back[1] = {before};
    if (H5Dset_extent(t.data.set, back) >= 0) t.data.rows = before;
    return fail("cannot write to the file");
  }
  t.unflushedRows.insert(t.unflushedRows.end(), t.rows.begin(),
                         t.rows.begin() + static_cast<std::ptrdiff_t>(2 * rows));
  if (rows) t.lastRowStart = static_cast<hsize_t>(t.rows[2 * (rows - 1)]);
  return true;
}

bool Recording::write_held(Track& t) {
  if (t.data.set < 0 || (t.held.empty() && t.heldRows.empty())) return true;
  t.rows = t.heldRows;
  bool ok = write_rows(t, t.held.data(), t.held.size(), nullptr, 0, t.heldRows.size() / 2);
  t.held.clear();
  t.heldRows.clear();
  return ok;
}

bool Recording::commit_rows(bool all) {
  // The values first, then the rows that describe them, each flushed.
  if (H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) return fail("cannot flush the file");
  bool wrote = false;
  for (auto& t : tracks_) {
    if (!t || t->unflushedRows.empty()) continue;
    // A block whose values go on in the next append keeps its row back
    // until they have come (the file's last block may end short).
    size_t rows = t->unflushedRows.size() / 2;
    if (!all && t->held.empty() && t->lastOpen) --rows;
    if (rows == 0) continue;
    if (!append_rows(t->blocks, rows, t->unflushedRows.data()))
      return fail("cannot write to the file");
    t->unflushedRows.erase(t->unflushedRows.begin(),
                           t->unflushedRows.begin() + static_cast<std::ptrdiff_t>(2 * rows));
    wrote = true;
  }
  if (wrote && H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) return fail("cannot flush the file");
  return true;
}

void Recording::cut_to_whole_blocks() {
  // The last block written may have values still held: it goes, so that
  // every block in the file is whole and has its row.
  for (auto& t : tracks_) {
    if (!t || t->data.set < 0) continue;
    // Rows whose values are written go in now; where they cannot, their
    // values go, and what is left ends with the last block in the table.
    if (!t->unflushedRows.empty()) {
      if (!append_rows(t->blocks, t->unflushedRows.size() / 2, t->unflushedRows.data())) {
        hsize_t first[1] = {static_cast<hsize_t>(t->unflushedRows[0])};
        if (H5Dset_extent(t->data.set, first) >= 0) t->data.rows = first[0];
        t->unflushedRows.clear();
        t->held.clear();
        t->heldRows.clear();
        continue;
      }
      t->unflushedRows.clear();
    }
    bool goesOn = t->held.empty() ? t->lastOpen : t->heldRows.empty() || t->heldRows[0] > 0;
    if (goesOn && t->blocks.rows > 0) {
      hsize_t values[1] = {t->lastRowStart};
      hsize_t rows[2] = {t->blocks.rows - 1, 2};
      if (H5Dset_extent(t->data.set, values) >= 0) t->data.rows = t->lastRowStart;
      if (H5Dset_extent(t->blocks.set, rows) >= 0) t->blocks.rows -= 1;
    }
    t->held.clear();
    t->heldRows.clear();
  }
}

void Recording::describe(int32_t channel, const ChannelInfo& info) {
  if (failed() || channel < 0 || static_cast<size_t>(channel) >= tracks_.size() ||
      !tracks_[channel] || tracks_[channel]->data.set < 0)
    return;
  Track& t = *tracks_[channel];
  // A channel under a new key is a new series: the old one ends here,
  // with its rows.
  if (t.key != info.key) {
    if (!write_held(t) || !commit_rows(true)) return;
    close_track(t);
  }
  else
    write_attributes(t, channel, info);
}

bool Recording::holds_values() const {
  for (auto& t : tracks_)
    if (t && !t->held.empty()) return true;
  return false;
}

bool Recording::close_flush() {
  if (failed()) return false;
  for (auto& t : tracks_)
    if (t && !write_held(*t)) return false;
  return commit_rows(true);
}

bool Recording::flush() {
  if (failed()) return false;
  // Values of a fast channel wait for their chunk a fraction of a second;
  // those of a slow one are written once they have waited a quarter of a
  // second, so that with a flush every half second a crash loses at most
  // about the last three quarters of a second of them. Values that end a
  // block already begun in the file go now, whatever their age: the block
  // is whole in the file when its row goes in.
  auto now = std::chrono::steady_clock::now();
  for (auto& t : tracks_) {
    if (!t || t->held.empty()) continue;
    const bool endsABlock = t->heldRows.empty() || t->heldRows[0] > 0;
    if ((endsABlock || now - t->heldSince >= kHoldAtMost) && !write_held(*t)) return false;
  }
  return commit_rows(false);
}

uint64_t Recording::values_stored() const {
  uint64_t n = 0;
  for (auto& t : tracks_)
    if (t) n += t->earlierValues + (t->data.set >= 0 ? t->data.rows : 0);
  return n;
}
