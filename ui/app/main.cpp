// tarvo: the window. It takes no options besides --help and --version and
// keeps no configuration of its own. Where the window system cannot start
// (no display, or one that cannot be opened) it says so and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tarvo_app.h"
#include "ui_wx/wx_window.h"

namespace {

CTarvoApp theApp;

constexpr const char* kUsage =
    "Usage: tarvo [--help | --version]\n"
    "\n"
    "Opens the Tarvo window: finds Tarvo devices on the local networks, connects\n"
    "to one by its IPv4 address, edits its settings, starts and stops its sample\n"
    "stream and feeds the samples to a running data server.\n";

// The display the window system would open, as the environment names it;
// empty for none.
std::string display_named() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(name) + "=" + value;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("tarvo %s\n", TARVO_VERSION);
      return 0;
    }
    std::fprintf(stderr, "tarvo: unknown argument '%s'\n%s", argv[1], kUsage);
    return 2;
  }
#if defined(__GLIBC__)
  // The sample queue's buffers grow while the window thread is held up and
  // are let go once the backlog has been passed on. A fixed threshold keeps
  // every such buffer in its own mapping, so that memory goes back to the
  // system with it instead of staying in the heap at its largest backlog.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  // The window draws nothing with GL, but GTK opens GL at start to choose its
  // visuals; where there is no GPU driver that loads a software renderer of
  // over 40 MB resident, for nothing. A value the user set stays.
  ::setenv("GDK_GL", "disable", 0);
  const int result = RunWxApplication(theApp, argc, argv);
  if (result == 1) {
    const std::string display = display_named();
    if (display.empty())
      std::fputs(
          "tarvo: no display: DISPLAY (or WAYLAND_DISPLAY) names none, and the window needs one\n",
          stderr);
    else
      std::fprintf(stderr,
                   "tarvo: cannot open the display %s: is its server running, and may this user "
                   "connect to it?\n",
                   display.c_str());
  }
  return result;
}
