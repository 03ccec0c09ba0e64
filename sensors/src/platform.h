// The sensor table's platform calls, one per concern: reading a file with a
// bound, replacing a file whole, a file's stamp and the environment.
// src/linux/ has the POSIX ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::sensors::platform {

enum class ReadStatus { Ok, Missing, Failed, TooLarge };
// Reads the regular file at path into bytes when it holds at most most
// bytes. Failed gives the reason in error.
ReadStatus read_bounded(const std::string& path, size_t most, std::string& bytes,
                        std::string& error);

// Replaces the file at path with bytes: a new file (mode 0600, made
// exclusively, so no link is followed) in path's directory, written and
// flushed, renamed over path, and the directory flushed. The directory is
// made (mode 0700) when it is missing. False with the reason in error; the
// file at path is then as it was.
bool replace_file(const std::string& path, std::string_view bytes, std::string& error);

// What tells one state of a file from another.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified = 0;  // ns since 1970
};
FileStamp stamp(const std::string& path);

// The environment variable's value; "" when it is not set.
std::string environment(const char* name);

}  // namespace tarvo::sensors::platform
