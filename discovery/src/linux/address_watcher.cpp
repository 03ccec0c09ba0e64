// The address watcher on Linux: a non-blocking rtnetlink socket subscribed
// to IPv4 address and link changes is the change notification, tested by
// reading it dry once a tick; getifaddrs gives the interface list.
#include "discovery/address_watcher.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <string>
#include <utility>

namespace tarvo::discovery {

struct AddressWatcher::Notification {
  int fd = -1;  // the subscribed netlink socket; -1 when none could be opened

  ~Notification() {
    if (fd >= 0) ::close(fd);
  }

  // Opens the subscription; false when the system refuses.
  bool arm() {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      fd = -1;
      return false;
    }
    return true;
  }

  // Reads every queued message without waiting; true when there was any.
  // A lost message (overflow) counts as a change too.
  bool changed() {
    bool any = false;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {
        any = true;
        continue;
      }
      return any;
    }
  }
};

namespace {

// The index of an interface by its name; an address label ("eth0:1") names
// its interface before the colon.
uint32_t index_of(const char* name) {
  if (uint32_t index = if_nametoindex(name); index != 0) return index;
  std::string base(name);
  if (auto colon = base.find(':'); colon != std::string::npos) {
    base.resize(colon);
    return if_nametoindex(base.c_str());
  }
  return 0;
}

}  // namespace

AddressWatcher::AddressWatcher() : notification_(std::make_unique<Notification>()) {}

AddressWatcher::~AddressWatcher() = default;

std::optional<std::vector<NetworkInterface>> AddressWatcher::poll() {
  if (notification_->fd >= 0) {
    if (!notification_->changed()) return std::nullopt;
  } else {
    // Nothing armed yet, or arming failed before: list now, and arm first
    // so that a change made during the listing is seen next time.
    notification_->arm();
  }

  std::map<uint32_t, NetworkInterface> up;
  table_.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
      if ((it->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
      const uint32_t index = index_of(it->ifa_name);
      if (index == 0) continue;
      const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      uint32_t prefix = 0;
      if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
        prefix = static_cast<uint32_t>(std::popcount(ntohl(mask->sin_addr.s_addr)));
      }
      InterfaceAddress entry{ipv4_text(reinterpret_cast<const uint8_t*>(&addr->sin_addr)), prefix,
                             index};
      NetworkInterface& interface = up[index];
      interface.index = index;
      interface.addresses.push_back(std::move(entry));
    }
    freeifaddrs(list);
  }

  std::vector<NetworkInterface> interfaces;
  interfaces.reserve(up.size());
  for (auto& [index, interface] : up) {
    for (const InterfaceAddress& a : interface.addresses)
      table_.emplace(ipv4_host_order(a.address).value_or(0), a);
    interfaces.push_back(std::move(interface));
  }
  return interfaces;
}

const InterfaceAddress* AddressWatcher::find(uint32_t address) const {
  auto it = table_.find(address);
  return it == table_.end() ? nullptr : &it->second;
}

}  // namespace tarvo::discovery
