#pragma once
// An error of the application's own domain thrown as an exception.

#include "platform/async/Error.hpp"

#include <stdexcept>
#include <string_view>

namespace kv::app {

inline constexpr std::string_view kAppErrorDomain = "com.quorvalis.kestrelvane";

class AppError : public std::runtime_error {
public:
    explicit AppError(kv::Error error) : std::runtime_error(error.description), error_(std::move(error)) {}
    /// An error of kAppErrorDomain with code -1.
    static AppError domainError(std::string description) {
        return AppError(kv::Error{std::string(kAppErrorDomain), -1, std::move(description)});
    }
    const kv::Error& error() const { return error_; }

private:
    kv::Error error_;
};

}  // namespace kv::app
