/*
 * Turns the exception that ended detached work into one log entry, rethrowing it here so that the
 * catch clauses can sort it by type.
 */
#include "platform/async/Spawn.hpp"

#include <asio/error.hpp>

#include <system_error>

namespace kv::async {

void reportEscaped(kv::log::Logger& logger, std::string_view label, std::exception_ptr error) {
    // Null means the work ended normally; rethrowing a null pointer would be undefined behaviour.
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // Cancellation arrives as a system_error like other failures, so the code decides the
        // level.
        if (e.code() == asio::error::operation_aborted) {
            KV_LOG_FN(logger, kv::log::Level::debug, label, std::string(label) + " was cancelled");
        } else {
            KV_LOG_FN(logger, kv::log::Level::error, label,
                      std::string(label) + " ended with an exception: " + e.what());
        }
    } catch (const std::exception& e) {
        KV_LOG_FN(logger, kv::log::Level::error, label, std::string(label) + " ended with an exception: " + e.what());
    } catch (...) {
        KV_LOG_FN(logger, kv::log::Level::error, label, std::string(label) + " ended with an unknown exception");
    }
}

}  // namespace kv::async
