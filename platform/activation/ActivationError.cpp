/*
 * Builds and recognises this layer's errors: a code matches only together with the domain, since
 * other domains may use the same numbers.
 */
#include "platform/activation/ActivationError.hpp"

namespace kv::activation {

kv::Error makeError(ErrorCode code, std::string description) {
    return kv::Error{std::string(kErrorDomain), static_cast<int>(code), std::move(description)};
}

bool hasCode(const kv::Error& error, ErrorCode code) {
    return error.domain == kErrorDomain && error.code == static_cast<int>(code);
}

kv::log::Logger& activationLog() { return kv::log::Logger::named("app"); }

}  // namespace kv::activation
