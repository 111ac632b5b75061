/*
 * Compares connection states and words them for the log, both treating a failure without an error
 * as one with an empty description.
 */
#include "app/Models/XPCConnectionState.hpp"

namespace kv::app {

namespace {
const std::string& descriptionOf(const XPCConnectionState& state) {
    // Static, so the returned reference stays valid after the call.
    static const std::string none;
    return state.error ? state.error->description : none;
}
}  // namespace

bool operator==(const XPCConnectionState& a, const XPCConnectionState& b) {
    if (a.kind != b.kind) return false;
    // An error stored under another kind is ignored.
    return a.kind != XPCConnectionState::Kind::failed || descriptionOf(a) == descriptionOf(b);
}

std::string XPCConnectionState::logText() const {
    switch (kind) {
        case Kind::connecting: return "连接中";
        case Kind::connected: return "已连接";
        case Kind::disconnected: return "已断开";
        case Kind::failed: return "连接失败: " + descriptionOf(*this);
    }
    return {};
}

}  // namespace kv::app
