// The annotated mutex: exclusion, try-lock, and a timed wait that gives the
// mutex back held whether it was woken or timed out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include "runtime/mutex.h"

using namespace tarvo::rt;
using namespace std::chrono_literals;

namespace {

struct Counter {
  Mutex lock;
  std::condition_variable changed;
  int value TARVO_GUARDED_BY(lock) = 0;
};

TEST(RuntimeMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  Counter c;
  MutexLock held(c.lock);
  bool taken = true;
  std::thread other([&] {
    if (c.lock.try_lock()) {
      c.lock.unlock();
    } else {
      taken = false;
    }
  });
  other.join();
  EXPECT_FALSE(taken);
}

TEST(RuntimeMutex, WaitUntilReturnsHoldingTheLock) {
  Counter c;
  std::thread other([&] {
    MutexLock held(c.lock);
    c.value = 1;
    c.changed.notify_all();
  });
  {
    MutexLock held(c.lock);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (c.value == 0 && std::chrono::steady_clock::now() < deadline)
      c.lock.wait_until(c.changed, deadline);
    EXPECT_EQ(c.value, 1);
    c.value = 2;  // still held: the other thread has finished its write
  }
  other.join();
  MutexLock held(c.lock);
  EXPECT_EQ(c.lock.wait_until(c.changed, std::chrono::steady_clock::now() + 1ms),
            std::cv_status::timeout);
  EXPECT_EQ(c.value, 2);
}

}  // namespace
