#pragma once
// The extension logger's records while the capture lives.

#include "extension/core/ExtensionLog.hpp"
#include "tests/support/LogCapture.hpp"

namespace kv::testing {

class ExtensionLogCapture : public LogCapture {
public:
    ExtensionLogCapture() : LogCapture(kv::ext::extensionLog(), kv::log::Level::verbose) {}
};

}  // namespace kv::testing
