#pragma once
// A connection list for the application's tests, made in AppConnectionList.cpp: a test that
// only hands the list on does not parse its class, so editing it rebuilds only the readers.

#include <memory>

namespace kv::task {
class Scheduler;
}  // namespace kv::task

namespace kv::app {
class ConnectionManager;
}  // namespace kv::app

namespace kv::testing {

std::shared_ptr<kv::app::ConnectionManager> makeConnectionManager(kv::task::Scheduler& scheduler);

}  // namespace kv::testing
