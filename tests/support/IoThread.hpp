#pragma once
// An io_context running on a thread of its own for the life of the object.

#include "platform/async/IoThread.hpp"

namespace kv::testing {

using IoThread = kv::async::IoThread;

}  // namespace kv::testing
