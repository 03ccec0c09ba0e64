// tarvo-dataserver: a data server that records what Tarvo clients send it,
// with a window that shows the signals where there is a display.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "dataserver/data_server.h"
#include "monitor/monitor.h"
#include "sensors/sensors.h"
#if TARVO_DATASERVER_WINDOW
#include "dswindow/server_window.h"

using tarvo::dataserver::DataServer;
using tarvo::dataserver::DataServerDiskReserve;
using tarvo::dataserver::DataServerOptions;
using tarvo::dataserver::EndWindowSystem;
using tarvo::dataserver::RunWindowLoop;
using tarvo::dataserver::ServerWindow;
using tarvo::dataserver::StartWindowSystem;
#endif

namespace {

DataServer* running = nullptr;

void on_signal(int) {
  if (running) running->stop();
}

bool have_display() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Records the channels and samples that Tarvo clients on this computer send, one HDF5 "
      "file per attach. Stop it with Ctrl-C."};
  app.set_version_flag("--version", "tarvo-dataserver " TARVO_VERSION);
  DataServerOptions options;
  app.add_option("-d,--dir", options.recordingDir,
                 "Directory of the recordings, which must exist (default: the current directory)")
      ->check(CLI::ExistingDirectory);
  // In MiB on the command line.
  size_t maxBacklogMiB = options.maxQueuedBytes >> 20;
  app.add_option("--max-backlog", maxBacklogMiB,
                 "Most MiB of values that all recordings together may hold while the disk falls "
                 "behind; each recording may hold 2 s of its stream (at least 32 MiB) within it. "
                 "Past it blocks of values are refused")
      ->check(CLI::Range(size_t{1}, size_t{1} << 20))
      ->capture_default_str();
  app.add_flag("--compress", options.compress,
               "Compress the recordings' values (deflate): smaller files for more of "
               "the writer's time");
  options.sensorsPath = tarvo::sensors::default_path();
  app.add_option("--sensors", options.sensorsPath,
                 "The sensor table whose sensors the channels are recorded with and the window "
                 "edits (default: $XDG_CONFIG_HOME/tarvo/sensors.json, else "
                 "~/.config/tarvo/sensors.json)");
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "Leave out the line per second");
  bool headless = false;
  app.add_flag("--headless", headless, "No window: only record (also where there is no display)");
  CLI11_PARSE(app, argc, argv);
  options.secondLine = !quiet;
  options.maxQueuedBytes = maxBacklogMiB << 20;
#if !TARVO_DATASERVER_WINDOW
  headless = true;
#endif
  if (!headless && !have_display()) {
    std::fprintf(stderr, "tarvo-dataserver: no display; running without the window\n");
    headless = true;
  }

#if defined(__GLIBC__)
  // Frame buffers and value batches of hundreds of kilobytes come and go
  // with the clients. A fixed threshold keeps each in a mapping of its own,
  // so that its memory goes back to the system when it is freed instead of
  // staying in the heap at its largest.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Smaller blocks (a channel's batch of values, 128 KiB) come and go many
  // times a second; the heap keeps up to this much free at its top rather
  // than giving it back and faulting it in again at once.
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
  std::shared_ptr<tarvo::monitor::MonitorHub> hub;
  if (!headless) {
    hub = std::make_shared<tarvo::monitor::MonitorHub>();
    options.monitor = hub;
    options.minFreeBytes = DataServerDiskReserve(options.recordingDir);
  }
  DataServer server(options);
  if (server.start() != 0) {
    std::fprintf(stderr, "tarvo-dataserver: %s\n", server.error().c_str());
    return 1;
  }
  running = &server;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
#if TARVO_DATASERVER_WINDOW
  if (!headless) {
    if (StartWindowSystem(argc, argv)) {
      // The server on a thread of its own; the window on this one until it
      // closes, or until a signal stops the server.
      std::atomic<bool> ended{false};
      std::thread serving([&] {
        server.run();
        ended.store(true);
      });
      {
        ServerWindow window(server, hub, [&] { return ended.load(); });
        RunWindowLoop();
      }
      server.stop();
      serving.join();
      EndWindowSystem();
      running = nullptr;
      return 0;
    }
    std::fprintf(stderr,
                 "tarvo-dataserver: the window system did not start; running without the window\n");
  }
#endif
  server.run();
  running = nullptr;
  return 0;
}
