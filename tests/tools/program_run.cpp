// Subprocesses for the tools' command-line tests.
#include "program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tarvo::testing {
namespace {

// A file that cannot be opened gives an empty text.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ProgramOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& dir, StdoutTo stdout_to) {
  std::vector<std::string> words = args;
  words.insert(words.begin(), program);
  // These pointers lead into the strings of words, which must stay unchanged until the spawn; the
  // null ends the list.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const std::string out_path = dir + "/out";
  const std::string err_path = dir + "/err";
  int master = -1;
  int slave = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (stdout_to) {
    case StdoutTo::File:
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      break;
    case StdoutTo::Full:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case StdoutTo::Terminal: {
      // Both sides are opened with open() rather than openpty, so that a
      // thread sanitizer sees where the descriptors come from.
      char name[64];
      // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
      master = open("/dev/ptmx", O_RDWR | O_NOCTTY);
      if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
          ptsname_r(master, name, sizeof name) != 0 ||
          (slave = open(name, O_RDWR | O_NOCTTY)) < 0) {
        std::perror("pseudo-terminal");
        if (master >= 0) close(master);
        posix_spawn_file_actions_destroy(&actions);
        return {};
      }
      termios mode{};
      tcgetattr(slave, &mode);
      cfmakeraw(&mode);
      tcsetattr(slave, TCSANOW, &mode);
      // The child runs these in order: stdout must be duplicated from the slave before that
      // descriptor is closed.
      posix_spawn_file_actions_adddup2(&actions, slave, 1);
      posix_spawn_file_actions_addclose(&actions, slave);
      posix_spawn_file_actions_addclose(&actions, master);
      break;
    }
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  ProgramOutcome result;
  // The program is taken as a path, with no PATH search; failure comes back as the return value,
  // not in errno.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy must go before the read loop: while any slave descriptor is open, the
  // master's read would wait instead of failing with EIO.
  if (slave >= 0) close(slave);
  // A failed spawn returns the defaults, exit code -1 with signal 0, which tells it from a killed
  // program.
  if (spawned != 0) {
    if (master >= 0) close(master);
    return result;
  }
  if (master >= 0) {
    // Read while the program runs, so that it never blocks on a full
    // terminal; the read fails with EIO once the program has closed its side.
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        result.out.append(buffer, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(master);
  }
  int status = 0;
  // Waiting comes after the terminal is drained, since a program blocked on a full terminal would
  // never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two applies: exit 2 gives exit_code 2 and signal 0, a SIGKILL leaves exit_code
  // at -1 and sets signal to 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // The files are read only now that the program has ended; with stdout on /dev/full, out stays
  // empty.
  if (stdout_to == StdoutTo::File) result.out = read_all(out_path);
  result.err = read_all(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return result;
}

}  // namespace tarvo::testing
