#pragma once
// Every case of an enumeration with raw values, in declaration order.

#include "public/MessageCoding.hpp"

#include <array>
#include <cstddef>

namespace kv::app {

template <kv::RawValueEnum E>
constexpr auto allCases() {
    std::array<E, kv::RawValues<E>::names.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
    return cases;
}

}  // namespace kv::app
