// Text commands of the device: the test signal per module, read with the
// link's own command reader so the simulator takes exactly what the window
// sends.
#include "link/commands.h"
#include "sim/simulator.h"

namespace tarvo::sim {

// "test off|sqr|short|neg" sets every module, "test.N WORD" module N
// (0 for module A). Replies "ok", or a line starting with "error:".
std::string handle_command(std::string_view command, TestMode (&modes)[kModuleCount]) {
  const tarvo::link::cmd::ParsedTestCommand parsed =
      tarvo::link::cmd::parse_test_command(command, kModuleCount);
  if (parsed.result == tarvo::link::cmd::CommandResult::Ok) {
    if (parsed.moduleIndex == tarvo::link::cmd::kEveryModule) {
      for (TestMode& m : modes) m = parsed.signal;
    } else {
      modes[parsed.moduleIndex] = parsed.signal;
    }
    return "ok";
  }
  std::string reply = "error: ";
  reply += tarvo::link::cmd::command_result_description(parsed.result);
  if (parsed.result == tarvo::link::cmd::CommandResult::UnknownCommand)
    reply += " '" + std::string(parsed.verb) + "'";
  if (parsed.result == tarvo::link::cmd::CommandResult::NoModule)
    reply += " '" + std::string(parsed.module) + "'";
  return reply;
}

}  // namespace tarvo::sim
