// Text commands of the device: the test signal per module, read with the
// link's own command reader so the simulator takes exactly what the window
// sends.
#include "link/commands.h"
#include "sim/simulator.h"

namespace tarvo::sim {

// "test off|sqr|short|neg" sets every module, "test.N WORD" module N
// (0 for module A). Replies "ok", or a line starting with "error:".
std::string handle_command(std::string_view command, TestMode (&modes)[kModuleCount]) {
  const linkcmd::ParsedTestCommand parsed = linkcmd::parse_test_command(command, kModuleCount);
  if (parsed.result == linkcmd::CommandResult::Ok) {
    if (parsed.moduleIndex == linkcmd::kEveryModule) {
      for (TestMode& m : modes) m = parsed.signal;
    } else {
      modes[parsed.moduleIndex] = parsed.signal;
    }
    return "ok";
  }
  std::string reply = "error: ";
  reply += linkcmd::command_result_description(parsed.result);
  if (parsed.result == linkcmd::CommandResult::UnknownCommand)
    reply += " '" + std::string(parsed.verb) + "'";
  if (parsed.result == linkcmd::CommandResult::NoModule)
    reply += " '" + std::string(parsed.module) + "'";
  return reply;
}

}  // namespace tarvo::sim
