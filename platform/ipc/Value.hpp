#pragma once
// The values that IPC messages carry: nothing, a Bool, a double (durations)
// and a byte string (JSON documents, profile files).

#include "platform/async/Bytes.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kv::ipc {

enum class ValueKind : std::uint8_t { null, boolean, duration, data };

std::string_view valueKindName(ValueKind kind);

class Value {
public:
    Value() = default;  // no value (a nil reply)
    Value(bool b) : v_(b) {}
    Value(double d) : v_(d) {}
    /// A duration travels as a double of seconds.
    Value(std::chrono::duration<double> d) : v_(d.count()) {}
    Value(ByteBuffer bytes) : v_(std::move(bytes)) {}
    Value(const char*) = delete;  // would silently become a Bool

    /// Data holding the bytes of a text (a JSON document).
    static Value data(std::string_view bytes) { return Value(ByteBuffer(bytes.begin(), bytes.end())); }

    ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
    bool isNull() const { return kind() == ValueKind::null; }

    std::optional<bool> asBool() const;
    std::optional<double> asDouble() const;
    std::optional<std::chrono::duration<double>> asDuration() const;
    /// The bytes of a data value, or null for any other kind.
    const ByteBuffer* asData() const { return std::get_if<ByteBuffer>(&v_); }
    /// Moves the bytes of a data value out, leaving it empty; empty for any other kind.
    ByteBuffer takeData() {
        auto* bytes = std::get_if<ByteBuffer>(&v_);
        return bytes ? std::move(*bytes) : ByteBuffer{};
    }
    /// The bytes of a data value as text, or nothing for any other kind.
    std::optional<std::string_view> asText() const;

    bool operator==(const Value&) const = default;

private:
    std::variant<std::monostate, bool, double, ByteBuffer> v_;
};

using Values = std::vector<Value>;

}  // namespace kv::ipc
