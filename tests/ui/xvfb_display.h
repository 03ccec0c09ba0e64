// A private X server for GUI tests: starts Xvfb on a display number it claims
// for itself and points DISPLAY at it, unless DISPLAY is already set.
#pragma once

#include <sys/types.h>
#include <string>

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
  // Starts Xvfb on the display and waits until it accepts connections.
  bool start(int n);

  pid_t server = -1;
  // The lock that holds the display number while the server runs.
  int claim = -1;
  int number = -1;
  std::string error;
};
