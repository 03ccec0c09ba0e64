// Reading the files that tarvo-cli is given.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "commands.h"

namespace tarvo::cli {

bool read_whole_file(const std::string& path, std::string& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The stream library reports a failed read (a directory opens, but
  // reading it gives EISDIR) by throwing, whatever the stream's exception
  // mask says.
  errno = 0;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure& e) {
    error = "cannot read " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    return false;
  }
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

}  // namespace tarvo::cli
