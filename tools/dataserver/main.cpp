// tarvo-dataserver: a data server that records what Tarvo clients send it.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "dataserver/data_server.h"

namespace {

DataServer* running = nullptr;

void on_signal(int) {
  if (running) running->stop();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Records the channels and samples that Tarvo clients on this computer send, one HDF5 "
      "file per attach. Stop it with Ctrl-C."};
  app.set_version_flag("--version", "tarvo-dataserver " TARVO_VERSION);
  DataServerOptions options;
  app.add_option("-d,--dir", options.recordingDir, "Directory of the recordings")
      ->check(CLI::ExistingDirectory)
      ->capture_default_str();
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "Leave out the line per second");
  CLI11_PARSE(app, argc, argv);
  options.secondLine = !quiet;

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
  server.run();
  running = nullptr;
  return 0;
}
