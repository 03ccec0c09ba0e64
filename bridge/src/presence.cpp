// The presence marker of the data server, seen from the client: a POSIX
// shared-memory object named per user. One made by another user does not
// count, whatever its name: anyone may create a name in that namespace.
#include "bridge/presence.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

std::string DataServerMarkerName() {
  return std::string(kDataServerMarkerBase) + "-" + std::to_string(::getuid());
}

bool DataServerPresent() { return DataServerPresent(DataServerMarkerName().c_str()); }

bool DataServerPresent(const char* markerName) {
  int fd = ::shm_open(markerName, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st;
  bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid();
  ::close(fd);
  return ours;
}
