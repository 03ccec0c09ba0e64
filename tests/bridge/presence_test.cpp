// The data server's presence as the client tells it: only an exclusive lock
// that another holds on a plain file of the user's, beside the socket, says
// a server runs; anything else in its place says none, at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bridge/presence.h"

using tarvo::bridge::DataServerLockPath;
using tarvo::bridge::DataServerRunning;

namespace presence_test {
namespace {

// A directory of its own for the socket's place, gone with it.
struct Place {
  Place() {
    if (::mkdtemp(pattern)) dir = pattern;
  }
  ~Place() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string Socket() const { return dir + "/server"; }
  char pattern[32] = "/tmp/tarvo-presence-XXXXXX";
  std::string dir;
};

TEST(DataServerRunning, OnlyAnExclusiveLockOnAPlainFileOfTheUsers) {
  enum class Lock { None, Exclusive, Shared };
  enum class Kind { Missing, File, Fifo, Directory, LinkToFile };
  struct Row {
    const char* name;
    Kind kind;
    Lock lock;  // held by another descriptor on the file (or the link's target)
    bool running;
  } rows[] = {
      {"no lock file", Kind::Missing, Lock::None, false},
      {"a lock file nobody holds", Kind::File, Lock::None, false},
      {"held exclusively", Kind::File, Lock::Exclusive, true},
      {"held shared", Kind::File, Lock::Shared, false},
      {"a FIFO in its place", Kind::Fifo, Lock::None, false},
      {"a directory in its place", Kind::Directory, Lock::None, false},
      {"a link to a held file", Kind::LinkToFile, Lock::Exclusive, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Place place;
    ASSERT_FALSE(place.dir.empty());
    const std::string lockPath = DataServerLockPath(place.Socket());
    const std::string target = place.dir + "/target";
    int held = -1;
    if (row.kind == Kind::File || row.kind == Kind::LinkToFile) {
      const std::string file = row.kind == Kind::File ? lockPath : target;
      held = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      if (row.lock != Lock::None) {
        ASSERT_EQ(::flock(held, (row.lock == Lock::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB), 0);
      }
      if (row.kind == Kind::LinkToFile) {
        ASSERT_EQ(::symlink(target.c_str(), lockPath.c_str()), 0);
      }
    }
    if (row.kind == Kind::Fifo) {
      ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0);
    }
    if (row.kind == Kind::Directory) {
      ASSERT_EQ(::mkdir(lockPath.c_str(), 0700), 0);
    }
    EXPECT_EQ(DataServerRunning(place.Socket()), row.running);
    // Asking again finds the same: the test's own shared lock went with it.
    EXPECT_EQ(DataServerRunning(place.Socket()), row.running);
    if (held >= 0) ::close(held);
  }
  EXPECT_FALSE(DataServerRunning(""));
}

}  // namespace
}  // namespace presence_test
