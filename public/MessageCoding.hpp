#pragma once
// JSON form of the messages both programs exchange: keys equal to field names,
// enumerations by raw value, UUIDs as 36-character text, dates as ISO 8601 text
// in whole seconds, empty optionals left out, integers checked against their width.

#include "platform/async/Bytes.hpp"
#include "platform/base/JsonDate.hpp"
#include "platform/base/UUID.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kv {

/// Raw values of an enumeration, in case order. Specialise with
/// `static constexpr std::array<std::string_view, N> names`.
template <class E>
struct RawValues;

template <class E>
concept RawValueEnum = std::is_enum_v<E> && requires { RawValues<E>::names; };

template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
    auto i = static_cast<std::size_t>(value);
    return i < RawValues<E>::names.size() ? RawValues<E>::names[i] : std::string_view{};
}

/// Exact, case-sensitive match; nothing for any other text.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < RawValues<E>::names.size(); ++i)
        if (RawValues<E>::names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// nlohmann's own enum conversion would write the number; these write the raw value.
template <RawValueEnum E>
void to_json(nlohmann::json& j, E value) {
    j = std::string(rawValue(value));
}
template <RawValueEnum E>
void from_json(const nlohmann::json& j, E& value);

}  // namespace kv

namespace kv::json {

using Json = nlohmann::json;

/// A payload that does not decode: not JSON, wrong shape, missing member, bad value.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// formatDate() and parseDate(): platform/base/JsonDate.hpp.

/// Name of a JSON value's kind for error texts ("string", "number", ...).
std::string_view kindName(const Json& j);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

/// Decodes one value of a declared type, strictly: no conversion between kinds,
/// integers must be whole numbers inside the type's range. Throws DecodeError.
template <class T>
T decodeValue(const Json& j) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) throw DecodeError("expected a Bool, got " + std::string(kindName(j)));
        return j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        using L = std::numeric_limits<T>;
        auto outOfRange = [&] { return DecodeError(j.dump() + " is out of range for its integer field"); };
        if (j.is_number_unsigned()) {
            auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(L::max())) throw outOfRange();
            return static_cast<T>(v);
        }
        if (j.is_number_integer()) {
            auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(L::max())) throw outOfRange();
            } else {
                if (v < static_cast<std::int64_t>(L::min()) || v > static_cast<std::int64_t>(L::max())) throw outOfRange();
            }
            return static_cast<T>(v);
        }
        if (j.is_number_float()) {
            // A whole number written with a fraction part or an exponent ("2.0", "1e2").
            double v = j.get<double>();
            if (std::isinf(v)) throw DecodeError("an integer literal is out of range for its integer field");
            if (!std::isfinite(v) || std::trunc(v) != v) throw DecodeError(j.dump() + " is not a whole number");
            // 2^digits is exact as a double: the first value past the type's range.
            double upper = std::ldexp(1.0, L::digits);
            double lower = std::is_signed_v<T> ? -upper : 0.0;
            if (v < lower || v >= upper) throw outOfRange();
            if constexpr (std::is_signed_v<T>)
                return static_cast<T>(static_cast<std::int64_t>(v));
            else
                return static_cast<T>(static_cast<std::uint64_t>(v));
        }
        throw DecodeError("expected an integer, got " + std::string(kindName(j)));
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) throw DecodeError("expected a string, got " + std::string(kindName(j)));
        return j.get<std::string>();
    } else if constexpr (std::is_same_v<T, UUID>) {
        if (!j.is_string()) throw DecodeError("expected an identifier string, got " + std::string(kindName(j)));
        auto id = UUID::fromString(j.get_ref<const std::string&>());
        if (!id) throw DecodeError("\"" + j.get<std::string>() + "\" is not an identifier");
        return *id;
    } else if constexpr (std::is_same_v<T, Date>) {
        if (!j.is_string()) throw DecodeError("expected a date string, got " + std::string(kindName(j)));
        auto date = parseDate(j.get_ref<const std::string&>());
        if (!date) throw DecodeError("\"" + j.get<std::string>() + "\" is not an ISO 8601 date");
        return *date;
    } else if constexpr (RawValueEnum<T>) {
        if (!j.is_string()) throw DecodeError("expected an enumeration string, got " + std::string(kindName(j)));
        auto value = fromRawValue<T>(j.get_ref<const std::string&>());
        if (!value) throw DecodeError("\"" + j.get<std::string>() + "\" is not a known value");
        return *value;
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) throw DecodeError("expected an array, got " + std::string(kindName(j)));
        T out;
        out.reserve(j.size());
        std::size_t index = 0;
        for (const auto& element : j) {
            try {
                out.push_back(decodeValue<typename T::value_type>(element));
            } catch (const DecodeError& e) {
                throw DecodeError("[" + std::to_string(index) + "]: " + e.what());
            }
            ++index;
        }
        return out;
    } else {
        // A record: its own from_json, found by argument-dependent lookup.
        T value{};
        from_json(j, value);
        return value;
    }
}

template <class T>
Json encodeValue(const T& value) {
    if constexpr (std::is_same_v<T, UUID>) {
        return value.uuidString();
    } else if constexpr (std::is_same_v<T, Date>) {
        return formatDate(value);
    } else if constexpr (RawValueEnum<T>) {
        return std::string(rawValue(value));
    } else if constexpr (IsVector<T>::value) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(encodeValue(element));
        return out;
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
        return Json(value);
    } else {
        Json j;
        to_json(j, value);
        return j;
    }
}

/// Reads the members of one JSON object. Unknown members are ignored.
class ObjectReader {
public:
    /// Throws DecodeError unless `j` is an object.
    explicit ObjectReader(const Json& j);

    /// Must be present and not null.
    template <class T>
    T required(std::string_view key) const {
        auto it = object_.find(key);
        if (it == object_.end()) throw DecodeError("missing member \"" + std::string(key) + "\"");
        if (it->is_null()) throw DecodeError("member \"" + std::string(key) + "\" is null");
        return member<T>(key, *it);
    }

    /// Missing and null are both empty.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return std::nullopt;
        return member<T>(key, *it);
    }

private:
    template <class T>
    static T member(std::string_view key, const Json& value) {
        try {
            return decodeValue<T>(value);
        } catch (const DecodeError& e) {
            throw DecodeError("member \"" + std::string(key) + "\": " + e.what());
        }
    }

    const Json& object_;
};

/// Builds one JSON object; empty optionals are left out.
class ObjectWriter {
public:
    template <class T>
    ObjectWriter& set(std::string_view key, const T& value) {
        object_[std::string(key)] = encodeValue(value);
        return *this;
    }
    template <class T>
    ObjectWriter& set(std::string_view key, const std::optional<T>& value) {
        if (value) set(key, *value);
        return *this;
    }
    Json take() { return std::move(object_); }

private:
    Json object_ = Json::object();
};

/// Parses UTF-8 JSON bytes. Throws DecodeError when they are not JSON.
Json parse(std::span<const std::uint8_t> data);
/// Compact UTF-8 text; invalid UTF-8 inside strings is replaced by U+FFFD.
ByteBuffer serialize(const Json& j);

/// Appends `text` as a JSON string, quoted and escaped exactly as serialize() writes it.
/// False, with `out` partly written, when `text` is not valid UTF-8 (serialize() replaces
/// such bytes; callers on a fast path fall back to it).
bool appendString(ByteBuffer& out, std::string_view text);
/// Bytes of the well-formed UTF-8 sequence at `p` (1 for ASCII); 0 when it is not one.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end);

/// Appends the compact text of `j` to `out`.
void appendSerialized(ByteBuffer& out, const Json& j);

/// One value (record, list of records, ...) as compact JSON bytes; never fails.
template <class T>
ByteBuffer encode(const T& value) {
    if constexpr (IsVector<T>::value) {
        // Element by element: a long list never exists as one document.
        ByteBuffer out{'['};
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            appendSerialized(out, encodeValue(element));
        }
        out.push_back(']');
        return out;
    } else {
        return serialize(encodeValue(value));
    }
}

/// Throws DecodeError.
template <class T>
T decode(std::span<const std::uint8_t> data) {
    return decodeValue<T>(parse(data));
}

/// Nothing when the payload does not decode; the reason goes to `error` when given.
template <class T>
std::optional<T> tryDecode(std::span<const std::uint8_t> data, std::string* error = nullptr) {
    try {
        return decode<T>(data);
    } catch (const DecodeError& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

}  // namespace kv::json

namespace kv {

template <RawValueEnum E>
void from_json(const nlohmann::json& j, E& value) {
    value = json::decodeValue<E>(j);
}

}  // namespace kv
