// One client's recording on disk: the device groups with their time axes,
// block and gap tables and settings, the channels' datasets and their
// chunking, and how a write that cannot be done is stopped short so that the
// file stays whole. docs/recording-format.md is the layout's contract.
#include "recording/recording.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <hdf5_hl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "settings/settings.h"

using tarvo::settings::kConfDeviceType;

namespace tarvo::recording {

#ifndef TARVO_VERSION
#define TARVO_VERSION "unknown"
#endif

namespace {

// Longest values wait for the rest of their chunk before they are written
// at a flush.
constexpr auto kHoldAtMost = std::chrono::milliseconds(250);

// Times per chunk of a time axis (128 KiB before compression). The axis is
// regular between gaps, so a whole chunk shrinks to about a kilobyte.
constexpr hsize_t kTimeChunk = 16384;
// Rows per chunk of the block, gap and settings tables.
constexpr hsize_t kTableChunk = 256;
// Blocks of a device kept in memory to place other channels' blocks on:
// about 40 s of a stream at the window's 10 ms pump, far more than any
// channel lags behind another.
constexpr size_t kKeptBlocks = 4096;

// Bytes kept free for closing a file cleanly: the library writes the last
// of its bookkeeping when the file is flushed and closed, and a file whose
// bookkeeping could not be written cannot be opened.
constexpr uint64_t kCloseReserve = 256 * 1024;

// What netCDF calls a dimension that has no coordinate variable: a
// dimension scale whose NAME begins with this.
constexpr const char* kDimensionOnly = "This is a netCDF dimension but not a netCDF variable.";

// The free space of a file's disk is looked at again after this long, or
// when what was left at the last look, less what the file claimed since,
// comes within this many bytes of what an append needs.
constexpr auto kRoomEvery = std::chrono::milliseconds(100);
constexpr uint64_t kRoomSlack = uint64_t{64} << 20;

// Longest name made from a client's text, in bytes.
constexpr size_t kMaxNameBytes = 64;

// Causes of a row of the gap table.
constexpr int32_t kGapTimeJump = 1;  // a block began later than the one before ended
constexpr int32_t kGapTimeBack = 2;  // a block began before the one before ended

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

bool put_int64(hid_t obj, const char* name, int64_t v) {
  return put_attribute(obj, name, H5T_STD_I64LE, H5T_NATIVE_INT64, &v);
}

// The sensor on a channel as three attributes of its dataset, present only
// while one is set: a sensor cleared since takes them away.
bool put_sensor(hid_t set, const std::optional<tarvo::sensors::Sensor>& sensor) {
  if (!sensor) {
    for (const char* name : {"sensor_unit", "sensor_sensitivity", "sensor_label"})
      drop_attribute(set, name);
    return true;
  }
  return put_text(set, "sensor_unit", sensor->unit) &&
         put_double(set, "sensor_sensitivity", sensor->sensitivity) &&
         put_text(set, "sensor_label", sensor->label);
}

// A client's text made into the name of one object in a group: letters,
// digits and '_' only, beginning with a letter, so that it can neither reach
// into other groups nor fail as an identifier in the tools that read it.
std::string identifier(const std::string& text, const std::string& otherwise) {
  std::string name;
  for (unsigned char c : text) name += std::isalnum(c) ? static_cast<char>(c) : '_';
  while (!name.empty() && name.back() == '_') name.pop_back();
  size_t lead = name.find_first_not_of('_');
  name = lead == std::string::npos ? std::string() : name.substr(lead);
  if (name.empty()) return otherwise;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) name = otherwise + "_" + name;
  // The whole text stays in an attribute; the name is for finding it.
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  return name;
}

// The names a device group holds besides its channels.
bool reserved_name(const std::string& name) {
  return name == "time" || name == "blocks" || name == "block" || name == "gaps" || name == "gap" ||
         name == "conf_xml" || name == "conf_first_frame" || name == "conf_change";
}

// A name in where that is not taken yet: base, else base_2, base_3, ...
std::string free_name(hid_t where, const std::string& base) {
  std::string name = base;
  for (int n = 2; reserved_name(name) || H5Lexists(where, name.c_str(), H5P_DEFAULT) > 0; ++n)
    name = base + "_" + std::to_string(n);
  return name;
}

// Device type code and serial number from a Tarvo channel key
// ("4d200000025_500000000": type and serial in the first number).
bool key_device(const std::string& key, int32_t& type, int64_t& serial) {
  const size_t bar = key.find('_');
  if (bar == std::string::npos || bar == 0 || bar > 16) return false;
  for (size_t i = 0; i < bar; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(key[i]))) return false;
  const uint64_t first = std::strtoull(key.substr(0, bar).c_str(), nullptr, 16);
  type = static_cast<int32_t>(first & 0xffffffffu);
  serial = static_cast<int64_t>(first >> 32);
  return true;
}

// "2027-01-04T21:41:47.123Z".
std::string iso_utc(std::chrono::system_clock::time_point at) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// Seconds since 1970 as nanoseconds, to the precision of the double: the
// whole seconds and the fraction apart, since the product of a time of
// today and 1e9 would already be rounded to 256 ns.
int64_t nanoseconds(double seconds) {
  const double whole = std::floor(seconds);
  return static_cast<int64_t>(whole) * 1000000000 + std::llround((seconds - whole) * 1e9);
}

// One row of a device's block table, in memory.
struct BlockRow {
  uint64_t firstFrame;  // index on the time axis of the block's first frame
  uint32_t frames;
  int64_t endTime;  // ns since 1970: the block's time as the client gave it
};

// One row of a device's gap table, in memory.
struct GapRow {
  uint64_t firstFrame;     // the first frame after the gap
  uint64_t framesMissing;  // frames of the stream's time that no block holds
  int32_t cause;
};

hid_t block_type() {
  hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(BlockRow));
  H5Tinsert(t, "first_frame", HOFFSET(BlockRow, firstFrame), H5T_NATIVE_UINT64);
  H5Tinsert(t, "frames", HOFFSET(BlockRow, frames), H5T_NATIVE_UINT32);
  H5Tinsert(t, "end_time", HOFFSET(BlockRow, endTime), H5T_NATIVE_INT64);
  return t;
}

hid_t gap_type() {
  hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(GapRow));
  H5Tinsert(t, "first_frame", HOFFSET(GapRow, firstFrame), H5T_NATIVE_UINT64);
  H5Tinsert(t, "frames_missing", HOFFSET(GapRow, framesMissing), H5T_NATIVE_UINT64);
  H5Tinsert(t, "cause", HOFFSET(GapRow, cause), H5T_NATIVE_INT32);
  return t;
}

// The same compound, packed and little-endian, as the file stores it.
hid_t file_type_of(hid_t memType) {
  hid_t t = H5Tcopy(memType);
  H5Tpack(t);
  return t;
}

// How the file is opened, for its making and each opening again. No chunk
// cache: every write reaches the file before it returns, so a failing one
// is the one that reports it, and what came before is there. The library's
// 1.10 format, which SWMR needs (readers need HDF5 1.10 or later).
hid_t access_plist() {
  hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_cache(fapl, 0, 0, 0, 1.0);
  H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_V110);
  return fapl;
}

// The path through which the library opens the file of descriptor fd: the
// file itself, whatever its name now leads to.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

hid_t vlen_text_type() {
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  return type;
}

// One extendible chunked dataset of rank 1: a channel's values, a time
// axis or a table.
struct Series {
  hid_t set = -1;
  hsize_t rows = 0;       // rows in the file
  hsize_t chunkRows = 0;  // rows per chunk
  hid_t fileType = -1;
  hid_t memType = -1;
  size_t rowBytes = 0;  // of one row in memory
  bool compressed = false;
  bool owned = false;  // fileType and memType are this series' own
  // Rows the dataset claims: rows, or more for a channel brought to its
  // time axis's length (the rows past its values read as NaN).
  hsize_t extent = 0;
};

// Makes the series claim at least rows rows.
bool grow_to(Series& s, hsize_t rows) {
  if (rows <= s.extent) return true;
  hsize_t size[1] = {rows};
  if (H5Dset_extent(s.set, size) < 0) return false;
  s.extent = rows;
  return true;
}

// Makes the series claim exactly rows rows.
bool cut_to(Series& s, hsize_t rows) {
  hsize_t size[1] = {rows};
  if (H5Dset_extent(s.set, size) < 0) return false;
  s.extent = rows;
  s.rows = std::min(s.rows, rows);
  return true;
}

void close_series(Series& s) {
  if (s.set >= 0) H5Dclose(s.set);
  s.set = -1;
  if (s.owned) {
    H5Tclose(s.fileType);
    H5Tclose(s.memType);
    s.owned = false;
  }
}

// Makes an empty series in where, linked under name, or anonymous when name
// is null (to be linked once it is filled). Values past the rows written
// read as the fill value: NaN for floats, 0 otherwise.
hid_t make_dataset(hid_t where, const char* name, const Series& s) {
  hsize_t dims[1] = {0};
  hsize_t maxDims[1] = {H5S_UNLIMITED};
  hsize_t chunk[1] = {s.chunkRows};
  hid_t space = H5Screate_simple(1, dims, maxDims);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 1, chunk);
  H5Pset_attr_creation_order(dcpl, H5P_CRT_ORDER_TRACKED);
  if (s.compressed) {
    // Shuffled, the bytes of a regular time axis fall into runs; a
    // channel's floats compress better left as they are (measured on the
    // simulator's signal: a third of the size, against 95 % shuffled).
    if (H5Tequal(s.memType, H5T_NATIVE_FLOAT) <= 0) H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, 1);
  }
  // What a chunk holds past the last value written: not whatever the disk
  // had there.
  const float nanFloat = std::numeric_limits<float>::quiet_NaN();
  if (H5Tequal(s.memType, H5T_NATIVE_FLOAT) > 0) {
    H5Pset_fill_value(dcpl, H5T_NATIVE_FLOAT, &nanFloat);
    H5Pset_fill_time(dcpl, H5D_FILL_TIME_IFSET);
  }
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
  const hsize_t extent = s.extent;
  if (!grow_to(s, s.rows + rows)) return false;
  hid_t file = H5Dget_space(s.set);
  hsize_t start[1] = {s.rows};
  hsize_t count[1] = {rows};
  hid_t mem = H5Screate_simple(1, count, nullptr);
  bool ok = file >= 0 && mem >= 0 &&
            H5Sselect_hyperslab(file, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
            H5Dwrite(s.set, s.memType, mem, file, H5P_DEFAULT, data) >= 0;
  if (mem >= 0) H5Sclose(mem);
  if (file >= 0) H5Sclose(file);
  if (ok)
    s.rows += rows;
  else
    cut_to(s, std::max(extent, s.rows));
  return ok;
}

// Appends n float values to a channel. Whole chunks that start on a chunk
// boundary go to the file as they are, one call each, with no selection and
// no conversion (the file's floats are the machine's); the rest takes the
// general way.
bool append_values(Series& s, const float* data, size_t n) {
  // Compressed chunks go through the library's filters.
  if (s.compressed) return append_rows(s, n, data);
  if constexpr (std::endian::native == std::endian::little) {
    const hsize_t chunk = s.chunkRows;
    if (n == 0 || s.rows % chunk != 0 || n % chunk != 0) return append_rows(s, n, data);
    const hsize_t extent = s.extent;
    if (!grow_to(s, s.rows + n)) return false;
    for (hsize_t at = 0; at < n; at += chunk) {
      hsize_t offset[1] = {s.rows + at};
      if (H5Dwrite_chunk(s.set, H5P_DEFAULT, 0, offset, chunk * sizeof(float), data + at) < 0) {
        cut_to(s, std::max(extent, s.rows));
        return false;
      }
    }
    s.rows += n;
    return true;
  } else {
    return append_rows(s, n, data);
  }
}

// A dimension of its own for a table: a scale of no values whose extent
// follows the table's rows.
hid_t make_dimension(hid_t where, const char* name) {
  Series dim{-1, 0, kTableChunk, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, sizeof(float)};
  hid_t set = make_dataset(where, name, dim);
  if (set < 0) return set;
  char label[80];
  std::snprintf(label, sizeof label, "%s%10d", kDimensionOnly, 0);
  if (H5DSset_scale(set, label) < 0) {
    H5Dclose(set);
    return -1;
  }
  return set;
}

}  // namespace

// A device as the file holds it: its group, its time axis and tables, and
// the blocks its channels' values are placed on.
struct Recording::Device {
  std::string name;   // as the client gave it
  std::string group;  // the group's name in the file
  hid_t gid = -1;
  Series time;
  Series blocks, gaps, confXml, confFrame;
  hid_t blockDim = -1, gapDim = -1, confDim = -1;
  DeviceInfo info;
  double rate = 0;  // frames per second of the latest block
  // Frames on the time axis: written, and held until a channel's values
  // reach them.
  uint64_t frames = 0;
  // Most values any channel of the device has in the file: the time axis
  // goes as far, and no further while the values are still held.
  uint64_t written = 0;
  std::vector<int64_t> heldTimes;
  std::chrono::steady_clock::time_point heldSince;
  // The last blocks, for the blocks of other channels with the same time;
  // blockBase numbers the first.
  struct Known {
    double time;  // as the client gave it
    uint64_t first;
    uint32_t frames;
  };
  std::deque<Known> known;
  uint64_t blockBase = 0;
  bool hasEnd = false;
  int64_t lastEnd = 0;  // ns
  // Rows for the tables not written yet, and settings to come.
  std::vector<BlockRow> newBlocks;
  std::vector<GapRow> newGaps;
  std::vector<std::pair<std::string, uint64_t>> newConf;
  std::vector<Track*> tracks;      // the channels open on this device
  std::vector<std::string> ended;  // channels of it that ended with an earlier key
  bool attributesDue = true;
};

struct Recording::Track {
  Series data;
  std::string name;    // the dataset's name in the device's group
  std::string key;     // the key the dataset was opened for
  std::string device;  // the device it was opened for
  Device* on = nullptr;
  uint64_t nextBlock = 0;  // number of the device's block the next one is looked for from
  // Once a series is in full chunks, values are written a whole chunk at a
  // time: a chunk written in part is read back and written again when the
  // rest comes (there is no chunk cache). What does not fill a chunk waits
  // here until the next append or the flush.
  std::vector<float> held;
  std::chrono::steady_clock::time_point heldSince;  // when the first held value came
  // The last block of an append that goes on in the next: its time and the
  // values so far.
  bool open = false;
  double openTime = 0;
  std::vector<float> openValues;
  uint64_t padding = 0;        // NaN values written for frames the channel had no value on
  uint64_t earlierValues = 0;  // in the datasets this channel had under earlier keys
};

std::unique_ptr<Recording> Recording::create(const std::string& dir, const std::string& base,
                                             std::string* error, const std::string& writtenBy,
                                             const RecordingOptions& options) {
  for (int n = 1; n <= 1000; ++n) {
    std::string path = dir + "/" + base;
    if (n > 1) path += '-' + std::to_string(n);
    path += ".h5";
    bool taken = false;
    auto made = create_file(path, error, &taken, writtenBy, options);
    if (!taken) return made;
  }
  *error = dir + "/" + base + ": every name is taken";
  return nullptr;
}

std::unique_ptr<Recording> Recording::create_file(const std::string& path, std::string* error,
                                                  bool* taken, const std::string& writtenBy,
                                                  const RecordingOptions& options) {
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

  hid_t fapl = access_plist();
  // Chunk index nodes of 8 entries, not 64, where the file has B-tree
  // chunk indexes (in the 1.10 format a series of one unlimited dimension
  // is indexed by an extensible array instead). Groups keep the order their
  // members were made in: the channels list in channel order.
  hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
  H5Pset_istore_k(fcpl, 4);
  H5Pset_link_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
  H5Pset_attr_creation_order(fcpl, H5P_CRT_ORDER_TRACKED);
  hid_t file = H5Fcreate(fd_path(fd).c_str(), H5F_ACC_TRUNC, fcpl, fapl);
  H5Pclose(fcpl);
  H5Pclose(fapl);
  bool ok = file >= 0;
  if (ok) {
    const auto now = std::chrono::system_clock::now();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    ok = put_text(file, "format", "tarvo-recording") &&
         put_int(file, "format_version", kRecordingFormatVersion) &&
         put_text(file, "Conventions", "CF-1.8") && put_text(file, "title", "Tarvo recording") &&
         put_text(file, "start_time", iso_utc(now)) &&
         put_double(file, "start_time_unix",
                    std::chrono::duration<double>(now.time_since_epoch()).count()) &&
         put_text(file, "software", "tarvo") && put_text(file, "software_version", TARVO_VERSION) &&
         put_text(file, "host", host) && put_text(file, "written_by", writtenBy);
  }
  // Written out at once: until the first flush the file would hold only
  // its superblock, which no reader can open.
  if (!ok || H5Fflush(file, H5F_SCOPE_LOCAL) < 0) {
    if (file >= 0) H5Fclose(file);
    return abandon("cannot create the HDF5 file");
  }
  // The library keeps a descriptor of its own; this one stays to open the
  // file again by (reshape()).
  std::unique_ptr<Recording> made(new Recording(file, fd, path, options));
  made->share();
  return made;
}

Recording::Recording(hid_t file, int fd, std::string path, const RecordingOptions& options)
    : file_(file), fd_(fd), path_(std::move(path)), options_(options) {}

Recording::~Recording() {
  if (!failed()) close_flush();
  for (auto& t : tracks_)
    if (t) close_track(*t);
  for (auto& d : devices_) {
    close_series(d->time);
    close_series(d->blocks);
    close_series(d->gaps);
    close_series(d->confXml);
    close_series(d->confFrame);
    for (hid_t dim : {d->blockDim, d->gapDim, d->confDim})
      if (dim >= 0) H5Dclose(dim);
    if (d->gid >= 0) H5Gclose(d->gid);
  }
  if (file_ >= 0) H5Fclose(file_);
  ::close(fd_);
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
    // Cutting series short is a change SWMR does not allow.
    reshape();
    failed_.store(true, std::memory_order_release);
    cut_to_times();
  }
  return false;
}

template <typename Visit>
void Recording::for_each_handle(Visit visit) {
  for (auto& d : devices_) {
    const std::string g = "/" + d->group;
    visit(d->gid, g);
    visit(d->time.set, g + "/time");
    visit(d->blocks.set, g + "/blocks");
    visit(d->gaps.set, g + "/gaps");
    visit(d->confXml.set, g + "/conf_xml");
    visit(d->confFrame.set, g + "/conf_first_frame");
    visit(d->blockDim, g + "/block");
    visit(d->gapDim, g + "/gap");
    visit(d->confDim, g + "/conf_change");
  }
  for (auto& t : tracks_)
    if (t && t->on) visit(t->data.set, "/" + t->on->group + "/" + t->name);
}

void Recording::share() {
  if (swmr_ || failed()) return;
  // Everything made so far is in the file (the flush before); from here on
  // the library writes each change in an order in which a reader that
  // opened the file in SWMR read mode always finds whole structures, and
  // no lock keeps it out. Without SWMR the file is still written whole.
  if (H5Fstart_swmr_write(file_) >= 0) {
    swmr_ = true;
  }
}

bool Recording::reshape() {
  if (!swmr_ || failed()) return !failed();
  swmr_ = false;
  // The one way out of SWMR write is to close the file. Every handle goes,
  // the file is closed whole and opened again through the same descriptor,
  // and the handles are opened again by their paths.
  for_each_handle([](hid_t& id, const std::string&) {
    if (id < 0) return;
    if (H5Iget_type(id) == H5I_GROUP)
      H5Gclose(id);
    else
      H5Dclose(id);
  });
  H5Fclose(file_);
  hid_t fapl = access_plist();
  file_ = H5Fopen(fd_path(fd_).c_str(), H5F_ACC_RDWR, fapl);
  H5Pclose(fapl);
  bool ok = file_ >= 0;
  for_each_handle([&](hid_t& id, const std::string& at) {
    if (id < 0) return;
    if (!ok) {
      id = -1;
      return;
    }
    H5O_info_t info;
    if (H5Oget_info_by_name(file_, at.c_str(), &info, H5P_DEFAULT) < 0) {
      ok = false;
      id = -1;
    } else {
      id = info.type == H5O_TYPE_GROUP ? H5Gopen2(file_, at.c_str(), H5P_DEFAULT)
                                       : H5Dopen2(file_, at.c_str(), H5P_DEFAULT);
      ok = id >= 0;
    }
  });
  if (ok) return true;
  // Nothing can be written any more; what was flushed is in the file.
  if (failure_.empty()) failure_ = path_ + ": cannot open the file again to change its structure";
  failed_.store(true, std::memory_order_release);
  return false;
}

Recording::Track* Recording::track(int32_t channel) {
  if (channel < 0) return nullptr;
  auto index = static_cast<size_t>(channel);
  if (tracks_.size() <= index) tracks_.resize(index + 1);
  if (!tracks_[index]) tracks_[index] = std::make_unique<Track>();
  return tracks_[index].get();
}

Recording::Device* Recording::device(const std::string& name) {
  for (auto& d : devices_)
    if (d->name == name) return d.get();
  auto d = std::make_unique<Device>();
  if (!reshape()) return nullptr;
  d->name = name;
  d->group = free_name(file_, identifier(name, "device"));
  hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
  H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
  H5Pset_attr_creation_order(gcpl, H5P_CRT_ORDER_TRACKED);
  d->gid = H5Gcreate2(file_, d->group.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
  H5Pclose(gcpl);
  if (d->gid < 0) {
    fail("cannot create the group " + d->group);
    return nullptr;
  }
  d->time = Series{-1, 0, kTimeChunk, H5T_STD_I64LE, H5T_NATIVE_INT64, sizeof(int64_t), true};
  d->time.set = make_dataset(d->gid, "time", d->time);
  bool ok = d->time.set >= 0 && H5DSset_scale(d->time.set, "time") >= 0 &&
            put_text(d->time.set, "units", "nanoseconds since 1970-01-01 00:00:00 UTC") &&
            put_text(d->time.set, "calendar", "standard") &&
            put_text(d->time.set, "standard_name", "time") &&
            put_text(d->time.set, "long_name", "time of the frame") &&
            put_text(d->time.set, "axis", "T");
  Device* raw = d.get();
  devices_.push_back(std::move(d));
  if (!ok) {
    fail("cannot create the time axis of " + raw->group);
    return nullptr;
  }
  return raw;
}

bool Recording::make_tables(Device& d) {
  // Made at the first commit, after the channels of the first blocks: a
  // reader lists the group's members in the order they were made.
  if (!reshape()) return false;
  hid_t blockMem = block_type(), gapMem = gap_type();
  d.blocks = Series{-1, 0, kTableChunk, file_type_of(blockMem), blockMem, sizeof(BlockRow)};
  d.blocks.owned = true;
  d.gaps = Series{-1, 0, kTableChunk, file_type_of(gapMem), gapMem, sizeof(GapRow)};
  d.gaps.owned = true;
  d.blockDim = make_dimension(d.gid, "block");
  d.blocks.set = d.blockDim >= 0 ? make_dataset(d.gid, "blocks", d.blocks) : -1;
  d.gapDim = d.blocks.set >= 0 ? make_dimension(d.gid, "gap") : -1;
  d.gaps.set = d.gapDim >= 0 ? make_dataset(d.gid, "gaps", d.gaps) : -1;
  bool ok = d.gaps.set >= 0 && H5DSattach_scale(d.blocks.set, d.blockDim, 0) >= 0 &&
            H5DSattach_scale(d.gaps.set, d.gapDim, 0) >= 0 &&
            put_text(d.blocks.set, "long_name", "blocks as the client gave them") &&
            put_text(d.blocks.set, "end_time_units", "nanoseconds since 1970-01-01 00:00:00 UTC") &&
            put_text(d.gaps.set, "long_name", "gaps in the stream's time") &&
            put_text(d.gaps.set, "cause_meanings",
                     "1: the block began later than the block before ended (frames missing); "
                     "2: the block began before the block before ended (the time went back)");
  return ok || fail("cannot create the tables of " + d.group);
}

void Recording::write_device_attributes(Device& d) {
  if (!reshape()) return;
  d.attributesDue = false;
  hid_t g = d.gid;
  bool ok = put_text(g, "name", d.name);
  int32_t type = d.info.typeCode;
  int64_t serial = d.info.serial;
  // What a Tarvo's key says of its device, when the writer was told no more.
  for (auto* t : d.tracks) {
    int32_t keyType = 0;
    int64_t keySerial = 0;
    if ((type < 0 || serial < 0) && key_device(t->key, keyType, keySerial)) {
      if (type < 0) type = keyType;
      if (serial < 0) serial = keySerial;
    }
  }
  std::string model = d.info.model;
  if (model.empty() && type == kConfDeviceType) model = "Tarvo";
  if (!model.empty()) ok = ok && put_text(g, "model", model);
  if (type >= 0) ok = ok && put_int(g, "type_code", type);
  if (serial >= 0) ok = ok && put_int64(g, "serial", serial);
  if (!d.info.address.empty()) ok = ok && put_text(g, "address", d.info.address);
  if (d.rate > 0) ok = ok && put_double(g, "sampling_frequency", d.rate);
  if (!ok) fail("cannot write the attributes of " + d.group);
}

bool Recording::open_track(Track& t, int32_t channel, const ChannelInfo& info) {
  Device* d = device(info.device);
  if (!d) return false;
  // The short name: the channel's name without its device's ("Tarvo 1234
  // B2" of "Tarvo 1234" is B2). Two channels given one name still get a
  // dataset each.
  std::string shortName = info.name;
  if (!info.device.empty() && shortName.rfind(info.device, 0) == 0)
    shortName = shortName.substr(info.device.size());
  if (!reshape()) return false;
  std::string name = free_name(d->gid, identifier(shortName, "channel_" + std::to_string(channel)));
  // Whole chunks from the first value: a reader may hold a dataset open
  // from the moment it is made, so none is ever moved to larger chunks.
  t.data = Series{
      -1, 0, kChunkValues, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, sizeof(float), options_.compress};
  t.data.set = make_dataset(d->gid, name.c_str(), t.data);
  if (t.data.set < 0 || H5DSattach_scale(t.data.set, d->time.set, 0) < 0) {
    close_track(t);
    return fail("cannot create the dataset " + d->group + "/" + name);
  }
  t.name = name;
  t.key = info.key;
  t.device = info.device;
  t.on = d;
  t.nextBlock = d->blockBase;
  t.padding = 0;
  d->tracks.push_back(&t);
  d->attributesDue = true;
  write_attributes(t, channel, info);
  return !failed();
}

void Recording::close_track(Track& t) {
  if (t.data.set >= 0) {
    t.earlierValues += t.data.rows > t.padding ? t.data.rows - t.padding : 0;
    H5Dclose(t.data.set);
  }
  t.data.set = -1;
  if (t.on) {
    auto& list = t.on->tracks;
    list.erase(std::remove(list.begin(), list.end(), &t), list.end());
    t.on->ended.push_back(t.name);
  }
  t.on = nullptr;
  t.held.clear();
  t.open = false;
  t.openValues.clear();
}

void Recording::write_attributes(Track& t, int32_t channel, const ChannelInfo& info) {
  if (!reshape()) return;
  hid_t d = t.data.set;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float sensitivity = info.sensitivity != 0 ? info.sensitivity : info.resolution;
  bool ok = put_attribute(d, "_FillValue", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, &nan) &&
            put_text(d, "units", info.unit) && put_text(d, "long_name", info.name) &&
            put_int(d, "channel", info.index >= 0 ? info.index : channel) &&
            put_text(d, "key", info.key) && put_text(d, "device", info.device) &&
            put_float(d, "sampling_frequency", info.samplingFrequency) &&
            put_float(d, "full_scale", info.level) && put_float(d, "resolution", info.resolution) &&
            put_float(d, "sensitivity", sensitivity) && put_int(d, "state", info.state) &&
            put_float(d, "constant", info.constant);
  if (ok && info.gain > 0) ok = put_float(d, "gain", info.gain);
  if (ok && info.icp >= 0) ok = put_int(d, "icp", info.icp);
  ok = ok && put_sensor(d, info.sensor);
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
  // fail half done: at most twice the values (a compressed chunk written
  // again in part takes new room), whole chunks at either end, what every
  // channel holds back for a whole chunk and every time axis holds back
  // (written when the file closes; the times of these values are counted at
  // the next append), the tables' chunks and the reserve.
  uint64_t held = 0;
  for (auto& other : tracks_)
    if (other && (!other->held.empty() || other->open)) held += kChunkValues * sizeof(float);
  // Times go to the file compressed, a whole chunk at a time as their
  // values are written: a chunk as it is, and the rest at a quarter of
  // their size (regular times shrink to a hundredth, and even jittering
  // ones keep their upper bytes).
  for (auto& d : devices_)
    held += kTimeChunk * sizeof(int64_t) + d->heldTimes.size() * sizeof(int64_t) / 4 +
            kTableChunk * (sizeof(BlockRow) + sizeof(GapRow));
  uint64_t need = 2 * (count * sizeof(float) + kChunkValues * sizeof(float)) + held + kCloseReserve;
  // The file system is asked again only when what it had left at the last
  // look, less what the file has claimed since, comes near what this
  // append needs, or a tenth of a second has passed (others share the
  // disk): not three system calls for every batch.
  haddr_t claimed = 0;
  if (H5Fget_eoa(file_, &claimed) < 0) claimed = 0;
  const uint64_t grown = claimed > roomClaimed_ ? claimed - roomClaimed_ : 0;
  const auto now = std::chrono::steady_clock::now();
  if (roomLeft_ < grown + need + kRoomSlack || now - roomAt_ > kRoomEvery) {
    roomLeft_ = room();
    roomClaimed_ = claimed;
    roomAt_ = now;
  } else {
    roomLeft_ -= grown;
    roomClaimed_ = claimed;
  }
  if (roomLeft_ < need)
    return fail("cannot write to the file: the disk is full (" + std::to_string(roomLeft_ / 1024) +
                " KiB left)");
  if (t->data.set < 0 && !open_track(*t, channel, info)) return false;
  // Values before the first row end the block the last append left open;
  // without one they make a block of their own, placed right after the
  // device's last.
  const size_t headEnd = rows ? std::min(static_cast<size_t>(blocks[0]), count) : count;
  if (headEnd > 0 || (rows == 0 && whole && t->open)) {
    if (!t->open) {
      t->open = true;
      t->openTime = std::numeric_limits<double>::quiet_NaN();
    }
    t->openValues.insert(t->openValues.end(), values, values + headEnd);
  }
  if (t->open && (rows > 0 || whole)) {
    std::vector<float> done = std::move(t->openValues);
    t->openValues.clear();
    t->open = false;
    if (!place(*t, info, t->openTime, done.data(), done.size())) return false;
  }
  for (size_t i = 0; i < rows; ++i) {
    const size_t from = std::min(static_cast<size_t>(blocks[2 * i]), count);
    const size_t to =
        i + 1 < rows ? std::min(static_cast<size_t>(blocks[2 * i + 2]), count) : count;
    const double time = blocks[2 * i + 1];
    if (i + 1 == rows && !whole) {
      // Goes on in the next append: its length, and so its frames, are not
      // known yet.
      t->open = true;
      t->openTime = time;
      t->openValues.assign(values + from, values + std::max(from, to));
      break;
    }
    if (to > from && !place(*t, info, time, values + from, to - from)) return false;
  }
  return true;
}

bool Recording::place(Track& t, const ChannelInfo& info, double time, const float* values,
                      size_t n) {
  if (n == 0) return true;
  Device& d = *t.on;
  // The device's block of this time, if another channel has brought it:
  // the values end where it ends, on the same times.
  uint64_t start = 0;
  bool found = false;
  for (uint64_t b = std::max(t.nextBlock, d.blockBase); b < d.blockBase + d.known.size(); ++b) {
    const Device::Known& k = d.known[static_cast<size_t>(b - d.blockBase)];
    if (k.time == time && k.frames >= n) {
      start = k.first + k.frames - n;
      t.nextBlock = b + 1;
      found = true;
      break;
    }
  }
  if (!found) {
    // A new block of the device, on new frames at the end of its time axis.
    const double rate = info.samplingFrequency > 0 ? info.samplingFrequency : d.rate;
    if (rate != d.rate) {
      d.rate = rate;
      d.attributesDue = true;
    }
    const double nsPerFrame = rate > 0 ? 1e9 / rate : 0;
    const int64_t span = std::llround(static_cast<double>(n) * nsPerFrame);
    int64_t end;
    if (std::isfinite(time))
      end = nanoseconds(time);
    else
      end = d.hasEnd ? d.lastEnd + span : 0;
    // The table keeps the time the client gave; the axis may put it on the
    // frame grid below.
    const int64_t given = end;
    if (d.hasEnd && rate > 0) {
      // A block that begins where the last ended, within half a frame, is
      // put exactly there: between gaps the axis is regular, whatever the
      // rounding of the client's times (a double at today's dates is good
      // to a quarter of a microsecond).
      const int64_t late = end - span - d.lastEnd;
      if (std::fabs(static_cast<double>(late)) < nsPerFrame / 2)
        end = d.lastEnd + span;
      else
        d.newGaps.push_back(GapRow{
            d.frames,
            late > 0 ? static_cast<uint64_t>(std::llround(static_cast<double>(late) / nsPerFrame))
                     : 0,
            late > 0 ? kGapTimeJump : kGapTimeBack});
    }
    if (d.heldTimes.empty()) d.heldSince = std::chrono::steady_clock::now();
    for (size_t k = 0; k < n; ++k)
      d.heldTimes.push_back(end - std::llround(static_cast<double>(n - k) * nsPerFrame));
    d.newBlocks.push_back(BlockRow{d.frames, static_cast<uint32_t>(n), given});
    d.known.push_back(Device::Known{time, d.frames, static_cast<uint32_t>(n)});
    if (d.known.size() > kKeptBlocks) {
      d.known.pop_front();
      ++d.blockBase;
    }
    start = d.frames;
    d.frames += n;
    d.hasEnd = true;
    d.lastEnd = end;
    t.nextBlock = d.blockBase + d.known.size();
  }
  // Frames of the device that this channel has no values for read NaN.
  const uint64_t at = t.data.rows + t.held.size();
  if (start > at) {
    std::vector<float> nan(static_cast<size_t>(std::min<uint64_t>(start - at, kChunkValues)),
                           std::numeric_limits<float>::quiet_NaN());
    for (uint64_t left = start - at; left > 0;) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(left, nan.size()));
      if (!write_values(t, nan.data(), step)) return false;
      t.padding += step;
      left -= step;
    }
  }
  if (!write_values(t, values, n)) return false;
  // Whole chunks of times go as soon as values stand on them, so that
  // what is held stays near a chunk however seldom the file is flushed.
  const uint64_t reach = std::min(d.frames, d.written);
  if (reach >= d.time.rows + kTimeChunk) {
    const size_t whole = static_cast<size_t>((reach - d.time.rows) / kTimeChunk * kTimeChunk);
    if (!append_rows(d.time, whole, d.heldTimes.data())) return fail("cannot write to the file");
    d.heldTimes.erase(d.heldTimes.begin(),
                      d.heldTimes.begin() + static_cast<std::ptrdiff_t>(whole));
  }
  return true;
}

bool Recording::write_values(Track& t, const float* values, size_t count) {
  // Held values come first; then what fills whole chunks is written, from
  // where the values are, and the rest is held, once the series is in full
  // chunks.
  const size_t heldCount = t.held.size();
  const size_t total = heldCount + count;
  size_t write = total;
  if (t.data.chunkRows == kChunkValues) {
    hsize_t end = (t.data.rows + total) / kChunkValues * kChunkValues;
    write = end > t.data.rows ? static_cast<size_t>(end - t.data.rows) : 0;
  }
  size_t used = 0;
  if (write > 0) {
    // The held values and the first of the new ones make one chunk.
    size_t topUp = 0;
    if (heldCount > 0) {
      hsize_t heldEnd = t.data.rows + heldCount;
      hsize_t chunkEnd = (heldEnd + t.data.chunkRows - 1) / t.data.chunkRows * t.data.chunkRows;
      topUp = std::min(write - std::min(write, heldCount), static_cast<size_t>(chunkEnd - heldEnd));
      t.held.insert(t.held.end(), values, values + topUp);
    }
    const size_t fromHeld = std::min(write, heldCount) + topUp;
    const hsize_t before = t.data.rows;
    bool ok = append_values(t.data, t.held.data(), fromHeld) &&
              append_values(t.data, values + topUp, write - fromHeld);
    if (!ok) {
      // Values of a block cut in two would stand on wrong frames: all go.
      t.data.rows = before;
      return fail("cannot write to the file");
    }
    // The held values all went (write is at least the held count once
    // something is written: the held are fewer than a chunk).
    t.held.clear();
    t.on->written = std::max<uint64_t>(t.on->written, t.data.rows);
    used = write - fromHeld + topUp;
  }
  if (t.held.empty() && used < count) t.heldSince = std::chrono::steady_clock::now();
  t.held.insert(t.held.end(), values + used, values + count);
  return true;
}

bool Recording::write_held(Track& t) {
  if (t.data.set < 0 || t.held.empty()) return true;
  std::vector<float> held = std::move(t.held);
  t.held.clear();
  const hsize_t before = t.data.rows;
  if (!append_rows(t.data, held.size(), held.data())) {
    t.data.rows = before;
    return fail("cannot write to the file");
  }
  t.on->written = std::max<uint64_t>(t.on->written, t.data.rows);
  return true;
}

bool Recording::commit_device(Device& d, bool all) {
  if (d.blocks.set < 0 && !make_tables(d)) return false;
  // The times of the frames that values in the file stand on (compressed,
  // a chunk of times written in part costs little), then the table rows of
  // those frames, then every channel brought to the axis's length, so that
  // a reader always finds series of one length and no time without a value.
  const uint64_t reach =
      all ? d.frames : std::min(d.frames, std::max<uint64_t>(d.written, d.time.rows));
  if (reach > d.time.rows) {
    const size_t n = static_cast<size_t>(reach - d.time.rows);
    if (!append_rows(d.time, n, d.heldTimes.data())) return fail("cannot write to the file");
    d.heldTimes.erase(d.heldTimes.begin(), d.heldTimes.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const uint64_t frames = d.time.rows;
  size_t blockRows = 0, gapRows = 0, confRows = 0;
  while (blockRows < d.newBlocks.size() &&
         d.newBlocks[blockRows].firstFrame + d.newBlocks[blockRows].frames <= frames)
    ++blockRows;
  while (gapRows < d.newGaps.size() && d.newGaps[gapRows].firstFrame < frames) ++gapRows;
  while (confRows < d.newConf.size() && (all || d.newConf[confRows].second <= frames)) ++confRows;
  auto table = [&](Series& s, hid_t dim, const void* rows, size_t n) {
    if (n == 0) return true;
    if (!append_rows(s, n, rows)) return false;
    hsize_t size[1] = {s.rows};
    return H5Dset_extent(dim, size) >= 0;
  };
  if (!table(d.blocks, d.blockDim, d.newBlocks.data(), blockRows) ||
      !table(d.gaps, d.gapDim, d.newGaps.data(), gapRows))
    return fail("cannot write to the file");
  d.newBlocks.erase(d.newBlocks.begin(),
                    d.newBlocks.begin() + static_cast<std::ptrdiff_t>(blockRows));
  d.newGaps.erase(d.newGaps.begin(), d.newGaps.begin() + static_cast<std::ptrdiff_t>(gapRows));
  if (confRows > 0) {
    if (!reshape()) return false;
    if (d.confDim < 0) {
      hid_t text = vlen_text_type();
      d.confXml = Series{-1, 0, 16, text, H5Tcopy(text), sizeof(char*)};
      d.confXml.owned = true;
      d.confFrame = Series{-1, 0, 16, H5T_STD_U64LE, H5T_NATIVE_UINT64, sizeof(uint64_t)};
      d.confDim = make_dimension(d.gid, "conf_change");
      d.confXml.set = d.confDim >= 0 ? make_dataset(d.gid, "conf_xml", d.confXml) : -1;
      d.confFrame.set =
          d.confXml.set >= 0 ? make_dataset(d.gid, "conf_first_frame", d.confFrame) : -1;
      if (d.confFrame.set < 0 || H5DSattach_scale(d.confXml.set, d.confDim, 0) < 0 ||
          H5DSattach_scale(d.confFrame.set, d.confDim, 0) < 0 ||
          !put_text(d.confXml.set, "long_name", "the device's conf.xml, verbatim") ||
          !put_text(d.confFrame.set, "long_name", "first frame recorded with these settings"))
        return fail("cannot write the settings of " + d.group);
    }
    std::vector<const char*> texts;
    std::vector<uint64_t> firstFrames;
    for (size_t i = 0; i < confRows; ++i) {
      texts.push_back(d.newConf[i].first.c_str());
      firstFrames.push_back(d.newConf[i].second);
    }
    if (!append_rows(d.confXml, texts.size(), texts.data()) ||
        !table(d.confFrame, d.confDim, firstFrames.data(), firstFrames.size()))
      return fail("cannot write the settings of " + d.group);
    d.newConf.erase(d.newConf.begin(), d.newConf.begin() + static_cast<std::ptrdiff_t>(confRows));
  }
  if (d.attributesDue) write_device_attributes(d);
  hsize_t size[1] = {d.time.rows};
  for (Track* t : d.tracks)
    if (!grow_to(t->data, d.time.rows)) return fail("cannot write to the file");
  for (const std::string& name : d.ended) {
    hid_t set = H5Dopen2(d.gid, name.c_str(), H5P_DEFAULT);
    if (set >= 0) {
      H5Dset_extent(set, size);
      H5Dclose(set);
    }
  }
  return !failed();
}

bool Recording::commit_all(bool all) {
  // The values first, then what describes them, each flushed.
  if (H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) return fail("cannot flush the file");
  for (auto& d : devices_)
    if (!commit_device(*d, all)) return false;
  if (H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) return fail("cannot flush the file");
  return true;
}

void Recording::cut_to_times() {
  // The times of the values written go in while the reserve allows; then
  // every series of a device ends with the last frame whose time is in the
  // file and that every channel's values reach (a channel's values held
  // back for a whole chunk are lost with the failure), and its tables with
  // the blocks wholly on those frames.
  for (auto& d : devices_) {
    uint64_t reached = UINT64_MAX;
    for (Track* t : d->tracks)
      if (!t->held.empty()) reached = std::min<uint64_t>(reached, t->data.rows);
    commit_device(*d, false);
    // Only whole blocks stay: the frames up to the end of the last block
    // whose row is in the file and whose frames all channels reach.
    uint64_t whole = 0;
    hsize_t rows = d->blocks.rows;
    hid_t space = rows > 0 ? H5Dget_space(d->blocks.set) : -1;
    hsize_t one[1] = {1};
    hid_t mem = H5Screate_simple(1, one, nullptr);
    for (; rows > 0; --rows) {
      BlockRow last{};
      hsize_t at[1] = {rows - 1};
      if (H5Sselect_hyperslab(space, H5S_SELECT_SET, at, nullptr, one, nullptr) < 0 ||
          H5Dread(d->blocks.set, d->blocks.memType, mem, space, H5P_DEFAULT, &last) < 0) {
        rows = 0;
        break;
      }
      if (last.firstFrame + last.frames <= reached) {
        whole = last.firstFrame + last.frames;
        break;
      }
    }
    H5Sclose(mem);
    if (space >= 0) H5Sclose(space);
    if (rows < d->blocks.rows) {
      cut_to(d->blocks, rows);
      hsize_t size[1] = {rows};
      H5Dset_extent(d->blockDim, size);
    }
    if (d->time.set >= 0 && d->time.rows > whole) cut_to(d->time, whole);
    for (Track* t : d->tracks) {
      cut_to(t->data, d->time.rows);
      t->held.clear();
      t->open = false;
      t->openValues.clear();
    }
    d->heldTimes.clear();
    d->newBlocks.clear();
    d->newGaps.clear();
  }
}

void Recording::describe(int32_t channel, const ChannelInfo& info) {
  if (failed() || channel < 0 || static_cast<size_t>(channel) >= tracks_.size() ||
      !tracks_[channel] || tracks_[channel]->data.set < 0)
    return;
  Track& t = *tracks_[channel];
  // A channel under a new key or device is a new series: the old one ends
  // here, with its values.
  if (t.key != info.key || t.device != info.device) {
    if (t.open) {
      std::vector<float> done = std::move(t.openValues);
      t.open = false;
      t.openValues.clear();
      if (!place(t, info, t.openTime, done.data(), done.size())) return;
    }
    if (!write_held(t)) return;
    close_track(t);
  } else {
    write_attributes(t, channel, info);
  }
}

void Recording::describe_device(const std::string& name, const DeviceInfo& info,
                                const std::string& confXml) {
  if (failed()) return;
  Device* d = device(name);
  if (!d) return;
  d->info = info;
  d->attributesDue = true;
  if (!confXml.empty()) d->newConf.emplace_back(confXml, d->frames);
}

bool Recording::holds_values() const {
  for (auto& t : tracks_)
    if (t && (!t->held.empty() || t->open)) return true;
  for (auto& d : devices_)
    if (!d->heldTimes.empty()) return true;
  return false;
}

bool Recording::close_flush() {
  if (failed()) return false;
  for (auto& t : tracks_) {
    if (!t || t->data.set < 0) continue;
    // A block still open ends with the recording: its values are all there
    // are.
    if (t->open) {
      std::vector<float> done = std::move(t->openValues);
      t->open = false;
      t->openValues.clear();
      ChannelInfo info;
      if (!place(*t, info, t->openTime, done.data(), done.size())) return false;
    }
    if (!write_held(*t)) return false;
  }
  return commit_all(true);
}

bool Recording::flush() {
  if (failed()) return false;
  // Values of a fast channel wait for their chunk a fraction of a second;
  // those of a slow one are written once they have waited a quarter of a
  // second, so that with a flush every half second a crash loses at most
  // about the last three quarters of a second of them.
  auto now = std::chrono::steady_clock::now();
  for (auto& t : tracks_) {
    if (!t || t->held.empty()) continue;
    if (now - t->heldSince >= kHoldAtMost && !write_held(*t)) return false;
  }
  if (!commit_all(false)) return false;
  share();
  return true;
}

uint64_t Recording::values_stored() const {
  uint64_t n = 0;
  for (auto& t : tracks_)
    if (t)
      n += t->earlierValues +
           (t->data.set >= 0 && t->data.rows > t->padding ? t->data.rows - t->padding : 0);
  return n;
}

}  // namespace tarvo::recording
