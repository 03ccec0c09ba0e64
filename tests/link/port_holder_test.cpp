// Naming the program that holds the link's UDP port: this test process,
// once it binds the port itself, and nobody while it is free.
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.h"
#include "link/port_holder.h"
#include "udp_port.h"

namespace port_holder_test {
namespace {

// The kernel keeps at most 15 characters of a process name here, so a longer name reads back cut
// short; getline drops the newline that ends it.
std::string own_program() {
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  return name;
}

TEST(UdpPortHolders, NamesTheProcessThatBoundThePort) {
  for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    // Lives for one pass only, so the bind to every address does not stand in the way of the
    // loopback one on the same port.
    const tarvo::testing::BoundUdpPort held(address, LINK_DATAGRAM_PORT);
    ASSERT_TRUE(held.bound());
    const auto holders = tarvo::link::udp_port_holders(LINK_DATAGRAM_PORT);
    // Stops the test here on an empty list, since holders[0] is read next.
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, getpid());
    EXPECT_EQ(holders[0].program, own_program());
    const std::string text = tarvo::link::udp_port_taken_text(LINK_DATAGRAM_PORT);
    // Compared whole, with 1832 spelled out: a change to the wording or to LINK_DATAGRAM_PORT
    // needs a change here too.
    EXPECT_EQ(text, "UDP port 1832 is held by " + own_program() + " (pid " +
                        std::to_string(getpid()) +
                        "); one computer runs one client per port, so close that one first "
                        "(one window serves one device; to record several devices at once, give "
                        "them all to one program: tarvo-cli record HOST HOST ...)");
  }
}

TEST(UdpPortHolders, NoneWhileThePortIsFree) {
  // Fails if anything else on the machine holds the port, such as a link test run in parallel.
  EXPECT_TRUE(tarvo::link::udp_port_holders(LINK_DATAGRAM_PORT).empty());
  // Another port held does not count.
  const tarvo::testing::BoundUdpPort other("0.0.0.0", LINK_DATAGRAM_PORT + 1);
  ASSERT_TRUE(other.bound());
  EXPECT_TRUE(tarvo::link::udp_port_holders(LINK_DATAGRAM_PORT).empty());
  // With no holder to name, the text must still contain this general phrase.
  EXPECT_NE(tarvo::link::udp_port_taken_text(LINK_DATAGRAM_PORT).find("held by another program"),
            std::string::npos);
}

}  // namespace
}  // namespace port_holder_test
