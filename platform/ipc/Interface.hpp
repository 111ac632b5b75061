#pragma once
// Interfaces (selector -> signature) and the handler table that one side of a
// connection exports.

#include "platform/ipc/Value.hpp"

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::ipc {

class Connection;

struct MethodSignature {
    std::vector<ValueKind> arguments;  // each argument must be of exactly this kind
    bool hasReply = false;             // called with a reply, or sent one-way
    std::vector<ValueKind> reply;      // the reply's values; data there may also be null ("data or none")

    /// Whether these values fit the argument list.
    bool accepts(const Values& arguments) const;
    bool acceptsReply(const Values& reply) const;
    bool operator==(const MethodSignature&) const = default;
};

/// The selectors of one protocol with their signatures.
class Interface {
public:
    Interface() = default;
    Interface(std::initializer_list<std::pair<const std::string, MethodSignature>> methods) : methods_(methods) {}

    void add(std::string selector, MethodSignature signature) { methods_[std::move(selector)] = std::move(signature); }
    const MethodSignature* find(std::string_view selector) const;
    const std::map<std::string, MethodSignature, std::less<>>& methods() const { return methods_; }

private:
    std::map<std::string, MethodSignature, std::less<>> methods_;
};

/// The reply callback of one incoming call. Copyable; the first call sends the
/// reply and later calls do nothing; safe from any thread. A reply that does not
/// fit the method's signature, or a last copy dropped without a reply, sends the
/// caller an error instead, so every call ends in exactly one reply or error.
/// Empty for one-way messages.
class Reply {
public:
    Reply() = default;
    explicit operator bool() const { return state_ != nullptr; }
    void operator()(Values values) const;

    struct State;

private:
    friend class Connection;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

using Method = std::function<void(Values arguments, Reply reply)>;

/// The object a side exports: a handler per selector of its interface.
class ExportedObject {
public:
    explicit ExportedObject(Interface interface) : interface_(std::move(interface)) {}

    /// Throws std::invalid_argument for a selector that the interface lacks.
    ExportedObject& on(std::string_view selector, Method method);

    const Interface& interface() const { return interface_; }
    const Method* method(std::string_view selector) const;

private:
    Interface interface_;
    std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace kv::ipc
