// Whether standard output is a terminal, and Ctrl-C taken as a signal to
// wait for, on Linux.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "tools/terminal.h"

namespace tarvo::tools {

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Interrupts::Interrupts() {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Interrupts::~Interrupts() {
  // A signal that came and was not waited for would kill the process the
  // moment it is let through: take it first.
  const sigset_t set = interrupt_signals();
  const timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool Interrupts::wait_for(int ms) {
  if (came_) return true;
  const sigset_t set = interrupt_signals();
  const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  came_ = sigtimedwait(&set, nullptr, &wait) > 0;
  return came_;
}

}  // namespace tarvo::tools
