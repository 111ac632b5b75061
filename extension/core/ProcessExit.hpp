#pragma once
// Deliberate ends of the extension process. Status 0 asks the supervisor to start the
// extension again; status 1 means no restart is expected.

#include <functional>

namespace kv::ext {

/// Ends the process with `status` through the handler that main() installed (it stops the
/// event loop, shuts down cleanly and returns the status); without one, std::exit.
void exitProcess(int status);
void setProcessExitHandler(std::function<void(int status)> handler);

}  // namespace kv::ext
