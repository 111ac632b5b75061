#pragma once
// Remote DNS's fake addresses outlive the extension process: applications keep the answers
// they got, and a connection to such an address after a restart must still reach its proxy by
// the name it stands for. The table goes to the service manager's store as a memory file
// (netext::Handover), each new address written before its answer goes out.

#include "extension/dns/DNSRuntimeResolver.hpp"
#include "platform/netext/Handover.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kv::ext {

/// A fake address as a record of the memory file.
std::string fakeAddressRecord(const DNSRuntimeResolver::Entry& entry);
/// The entry of a record; nothing when it does not read.
std::optional<DNSRuntimeResolver::Entry> readFakeAddressRecord(std::string_view record);

/// Takes over the fake addresses the previous run handed over (a file that does not read is
/// dropped whole, with a line in the log), and from now on hands over the table's own. Before
/// the resolver answers.
void handOverFakeAddresses(DNSRuntimeResolver& resolver, netext::Handover& handover);

}  // namespace kv::ext
