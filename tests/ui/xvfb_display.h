// A private X server for GUI tests: starts Xvfb on a display it picks itself
// and points DISPLAY at it, unless DISPLAY is already set.
#pragma once

#include <string>
#include <sys/types.h>

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // True when a display is there to use; else why not.
  bool Ready() const { return error.empty(); }
  const std::string& Error() const { return error; }

 private:
  pid_t server = -1;
  std::string error;
};
