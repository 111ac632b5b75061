/*
 * Gives each kind of value a name and reads a value back as one chosen type. Every accessor asks
 * the variant for exactly one alternative and returns nothing on a mismatch, so a Bool never reads
 * as a double.
 */
#include "platform/ipc/Value.hpp"

namespace kv::ipc {

std::string_view valueKindName(ValueKind kind) {
    switch (kind) {
        case ValueKind::null: return "null";
        case ValueKind::boolean: return "Bool";
        case ValueKind::duration: return "double";
        case ValueKind::data: return "data";
    }
    return "?";
}

std::optional<bool> Value::asBool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<double> Value::asDouble() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

std::optional<std::chrono::duration<double>> Value::asDuration() const {
    if (auto* d = std::get_if<double>(&v_)) return std::chrono::duration<double>(*d);
    return std::nullopt;
}

std::optional<std::string_view> Value::asText() const {
    // The view points into this value's own buffer and must not outlive it.
    if (auto* b = std::get_if<ByteBuffer>(&v_))
        return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    return std::nullopt;
}

}  // namespace kv::ipc
