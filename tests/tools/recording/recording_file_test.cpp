// The recording's file as another user of a shared directory sees it: the
// name is claimed by the one exclusive create, so a file or link already
// there, or swapped in while the file is made, is never written through.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "recording/recording.h"

using tarvo::recording::Recording;

namespace tarvo::recording_file_test {
namespace {

constexpr const char* kVictimText = "not the recording's to overwrite";

std::string contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-recording-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    victim_ = dir_ + "/victim";
    std::ofstream(victim_) << kVictimText;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, victim_;
};

// Whatever is at the name already: refused as taken, and left as it was.
TEST_F(RecordingFile, ANameThatIsThereIsNeverWrittenThrough) {
  struct Row {
    const char* name;
    void (*make)(const std::string& at, const std::string& victim);
    bool targetMade;  // the link's target must stay missing
  } rows[] = {
      {"a file", [](const std::string& at, const std::string&) { std::ofstream(at) << "x"; },
       false},
      {"a link to a file",
       [](const std::string& at, const std::string& v) {
         ASSERT_EQ(::symlink(v.c_str(), at.c_str()), 0);
       },
       false},
      {"a link to nothing yet",
       [](const std::string& at, const std::string& v) {
         ASSERT_EQ(::symlink((v + "-new").c_str(), at.c_str()), 0);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_ + "/r.h5";
    std::filesystem::remove(path);
    row.make(path, victim_);
    std::string error;
    bool taken = false;
    EXPECT_EQ(Recording::create_file(path, &error, &taken), nullptr);
    EXPECT_TRUE(taken);
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    EXPECT_EQ(contents(victim_), kVictimText);
    if (row.targetMade) {
      EXPECT_FALSE(std::filesystem::exists(victim_ + "-new"));
    }
    // The data server's way: the next free name, a file of its own.
    auto made = Recording::create(dir_, "r", &error);
    ASSERT_NE(made, nullptr) << error;
    EXPECT_EQ(made->path(), dir_ + "/r-2.h5");
    made.reset();
    struct stat st;
    ASSERT_EQ(::lstat((dir_ + "/r-2.h5").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::filesystem::remove(dir_ + "/r-2.h5");
  }
}

// Another user swaps a link in and out at the name as fast as it can while
// recordings are made there: the file it points to never changes.
TEST_F(RecordingFile, ALinkSwappedInWhileTheFileIsMadeIsNotFollowed) {
  const std::string path = dir_ + "/swapped.h5";
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(victim_.c_str(), link.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Puts the link in place of whatever has the name, as a rename does
    // (a new link each time: the rename takes it away).
    while (!done.load()) {
      ::symlink(victim_.c_str(), (link + "~").c_str());
      ::rename((link + "~").c_str(), path.c_str());
      std::this_thread::yield();
    }
  });
  int made = 0;
  for (int i = 0; i < 300; ++i) {
    std::string error;
    auto r = Recording::create_file(path, &error);
    if (r) ++made;
    r.reset();
    ::unlink(path.c_str());
  }
  done = true;
  swapper.join();
  EXPECT_EQ(contents(victim_), kVictimText);
  std::printf("%d of 300 recordings made between the swaps\n", made);
}

// The file is for others to read, not to change, whatever the umask.
TEST_F(RecordingFile, OthersMayNotWriteTheFile) {
  const mode_t before = ::umask(0);
  std::string error;
  auto r = Recording::create_file(dir_ + "/m.h5", &error);
  ::umask(before);
  ASSERT_NE(r, nullptr) << error;
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/m.h5").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tarvo::recording_file_test
