// The holders of a UDP port on Linux: the socket inodes bound to the port
// from /proc/net/udp (this network namespace), then every process whose
// descriptors include one of them. Processes this user may not look into
// are skipped.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link/port_holder.h"

namespace tarvo::link {
namespace {

// Inodes of the sockets whose local port is port. A line reads
// "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid
// timeout inode ...", the addresses as hexadecimal ADDRESS:PORT.
std::set<unsigned long> socket_inodes(uint16_t port) {
  std::set<unsigned long> inodes;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != 0)
      inodes.insert(inode);
  }
  return inodes;
}

bool holds_one_of(const std::string& pid, const std::set<unsigned long>& inodes) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* fds = opendir(fd_dir.c_str());
  if (!fds) return false;
  bool found = false;
  while (const dirent* entry = readdir(fds)) {
    char target[64];
    const std::string path = fd_dir + "/" + entry->d_name;
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

}  // namespace

std::vector<PortHolder> udp_port_holders(uint16_t port) {
  std::vector<PortHolder> holders;
  const std::set<unsigned long> inodes = socket_inodes(port);
  if (inodes.empty()) return holders;
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (!holds_one_of(pid, inodes)) continue;
    std::string program;
    std::getline(std::ifstream("/proc/" + pid + "/comm"), program);
    holders.push_back({std::atoi(pid.c_str()), program.empty() ? "?" : program});
  }
  closedir(proc);
  std::sort(holders.begin(), holders.end(),
            [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return holders;
}

}  // namespace tarvo::link
