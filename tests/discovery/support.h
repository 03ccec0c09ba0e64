// Helpers of the discovery tests: waiting on a condition with a generous
// deadline, and running a shell command quietly.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarvo::test {

// Checks condition every few milliseconds until it holds or timeout passes;
// returns whether it held.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs command through the shell with its output discarded; true on exit 0.
inline bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace tarvo::test
