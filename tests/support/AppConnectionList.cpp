/*
 * Makes a shared connection manager on the caller's scheduler; make_shared needs the complete
 * class, hence its include.
 */
#include "tests/support/AppConnectionList.hpp"
#include "app/Models/ConnectionManager.hpp"

#include <memory>

namespace kv::testing {

std::shared_ptr<kv::app::ConnectionManager> makeConnectionManager(kv::task::Scheduler& scheduler) {
    return std::make_shared<kv::app::ConnectionManager>(scheduler);
}

}  // namespace kv::testing
