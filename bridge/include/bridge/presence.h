// Whether a data server of this user runs on this computer, told inside the
// user's own runtime directory: the server holds an exclusive flock on
// "<socket>.lock" beside its socket for as long as it runs, and the kernel
// lets it go however the server ends. Nothing in a namespace shared by all
// users (shared-memory names, /tmp) decides it, so another user can neither
// stand in for this user's server nor keep it from starting.
#pragma once

#include <string>

namespace tarvo::bridge {

// The socket of the user's data server: the class identifier's, in the
// runtime directory. Empty when there is no usable runtime directory, with
// *why (when given) naming the directory and the reason; where
// XDG_RUNTIME_DIR is unset and the fallback under /tmp is refused (another
// user may have made it), why also names XDG_RUNTIME_DIR as the way out.
std::string DataServerSocketPath(std::string* why = nullptr);

// The lock file of the server at socketPath.
std::string DataServerLockPath(const std::string& socketPath);

// True while a server holds the lock beside socketPath. Tested without
// blocking and without creating anything; a lock file that is not a plain
// file of the user's counts as no server.
bool DataServerRunning(const std::string& socketPath);

// The same for the user's data server; false (with *why, when given) when
// there is no usable runtime directory.
bool DataServerPresent(std::string* why = nullptr);

}  // namespace tarvo::bridge
