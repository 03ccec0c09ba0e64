// Whether standard output is a terminal, on Linux.
#include <unistd.h>

#include "tools/terminal.h"

namespace tarvo::tools {

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace tarvo::tools
