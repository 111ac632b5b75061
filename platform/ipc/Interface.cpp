/*
 * Checks a message's values against a signature, kind by kind, and looks up signatures and
 * handlers by selector. A handler can be registered only for a selector its interface already
 * lists.
 */
#include "platform/ipc/Interface.hpp"

#include <stdexcept>

namespace kv::ipc {

bool MethodSignature::accepts(const Values& values) const {
    if (values.size() != arguments.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i].kind() != arguments[i]) return false;
    return true;
}

bool MethodSignature::acceptsReply(const Values& values) const {
    if (values.size() != reply.size()) return false;
    // Null passes only where the signature says data: a reply of {data} takes one null, but an
    // empty list fails on size.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i].kind() != reply[i] && !(reply[i] == ValueKind::data && values[i].isNull())) return false;
    return true;
}

const MethodSignature* Interface::find(std::string_view selector) const {
    auto it = methods_.find(selector);
    return it == methods_.end() ? nullptr : &it->second;
}

ExportedObject& ExportedObject::on(std::string_view selector, Method method) {
    if (!interface_.find(selector))
        throw std::invalid_argument("selector not in the exported interface: " + std::string(selector));
    methods_.insert_or_assign(std::string(selector), std::move(method));
    return *this;
}

const Method* ExportedObject::method(std::string_view selector) const {
    auto it = methods_.find(selector);
    // An empty std::function counts as no handler, so a non-null result can be called.
    return it == methods_.end() || !it->second ? nullptr : &it->second;
}

}  // namespace kv::ipc
