#include "bridge/presence.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

bool DataServerPresent() { return DataServerPresent(kDataServerMarker); }

bool DataServerPresent(const char* markerName) {
  int fd = ::shm_open(markerName, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
