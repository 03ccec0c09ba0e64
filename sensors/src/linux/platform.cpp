// The sensor table's file calls on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform.h"

namespace tarvo::sensors::platform {
namespace {

std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// The directory part of path ("." for a bare name).
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes dir and the directories above it that are missing, mode 0700.
bool make_directories(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  const std::string parent = directory_of(dir);
  if (parent != dir && !make_directories(parent)) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ReadStatus read_bounded(const std::string& path, size_t most, std::string& bytes,
                        std::string& error) {
  bytes.clear();
  // Not waiting on a FIFO put in the file's place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ReadStatus::Missing;
    error = reason("cannot open it");
    return ReadStatus::Failed;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "it is not a regular file";
    ::close(fd);
    return ReadStatus::Failed;
  }
  // One byte past the bound tells a larger file, whatever fstat said.
  bytes.resize(most + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = reason("cannot read it");
      ::close(fd);
      bytes.clear();
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  if (got > most) {
    bytes.clear();
    return ReadStatus::TooLarge;
  }
  return ReadStatus::Ok;
}

bool replace_file(const std::string& path, std::string_view bytes, std::string& error) {
  const std::string dir = directory_of(path);
  if (!make_directories(dir)) {
    error = reason("cannot make the directory " + dir);
    return false;
  }
  // mkostemp makes the name exclusively with mode 0600: a link planted under
  // it is never written through.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = reason("cannot make a file in " + dir);
    return false;
  }
  bool ok = write_all(fd, bytes);
  if (!ok) error = reason("cannot write " + temp);
  if (ok && ::fsync(fd) != 0) ok = (error = reason("cannot flush " + temp), false);
  if (::close(fd) != 0 && ok) ok = (error = reason("cannot write " + temp), false);
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
    ok = (error = reason("cannot rename " + temp + " to " + path), false);
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return true;
}

FileStamp stamp(const std::string& path) {
  struct stat st;
  FileStamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace tarvo::sensors::platform
