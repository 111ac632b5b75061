#pragma once
// Helpers shared by the message tests.

#include "public/MessageCoding.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace kv::testing {

inline ByteBuffer bytes(std::string_view text) {
    return ByteBuffer(text.begin(), text.end());
}

/// 2024-03-05T06:07:08Z plus `offset`.
inline Date fixedDate(std::chrono::system_clock::duration offset = {}) {
    using namespace std::chrono;
    return Date(sys_days{2024y / March / 5} + 6h + 7min + 8s) + offset;
}

template <class T>
bool decodes(std::string_view text) {
    return json::tryDecode<T>(bytes(text)).has_value();
}

/// The encoded form as a JSON value, so that member order does not matter.
template <class T>
json::Json encoded(const T& value) {
    auto data = json::encode(value);
    return json::Json::parse(data.begin(), data.end());
}

}  // namespace kv::testing
