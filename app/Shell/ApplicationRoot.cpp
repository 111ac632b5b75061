#include "app/Shell/ApplicationRoot.hpp"

namespace kv::app {

ApplicationRoot::ApplicationRoot(ApplicationOptions options)
    : connections_(scheduler_),
      xpcClient_(std::move(options.link), scheduler_, connections_, notifications_),
      dnsEvents_(xpcClient_),
      pushDelegate_(InstallerPushDelegate::create(connections_, dnsEvents_, nullptr)),
      connectionsInstalled_(connections_, "ConnectionManager"),
      xpcClientInstalled_(xpcClient_, "XPCClient"),
      dnsEventsInstalled_(dnsEvents_, "DNSRuntimeEventManager") {}

// The installations go first (reverse declaration order), so nothing reaches an
// object through shared() while it is being destroyed.
ApplicationRoot::~ApplicationRoot() = default;

}  // namespace kv::app
