// Reading the files that tarvo-cli is given, up to a bound: a conf.xml or
// an edit of one is a few KB, and a device (/dev/zero) or a huge file must
// not fill memory before it is refused.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "commands.h"

namespace tarvo::cli {

bool read_file_bounded(const std::string& path, std::size_t most, std::string& bytes,
                       std::string& error) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // One byte past the bound tells the caller that there was more.
  constexpr std::size_t kPiece = 64 * 1024;
  bool failed = false;
  while (bytes.size() <= most) {
    const std::size_t at = bytes.size();
    bytes.resize(at + std::min(kPiece, most + 1 - at));
    const ssize_t got = ::read(fd, bytes.data() + at, bytes.size() - at);
    if (got < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    if (got < 0) {
      // A directory opens, but reading it gives EISDIR.
      error = "cannot read " + path + ": " + std::strerror(errno);
      failed = true;
    }
    bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) break;
  }
  ::close(fd);
  return !failed;
}

}  // namespace tarvo::cli
