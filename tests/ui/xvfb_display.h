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
  // Claims a display number no other X server on the machine holds; -1 when
  // none is free.
  int ClaimDisplay();
  // Runs Xvfb on display; true once it accepts connections.
  bool Start(int display);
  void Stop();

  pid_t server = -1;
  std::string lockPath;  // the claim on the display number, removed at the end
  std::string error;
};
