/*
 * Carries the table of fake addresses from one run of the extension to the next. Entries are
 * turned into binary records and back; at start the records left behind are read into two maps
 * that settle conflicts, and the survivors go to the resolver in one call. Only after that are a
 * journal and an observer set up, so that later answers are appended as records. Snapshots and
 * appended records share one format.
 */
#include "extension/dns/FakeAddressHandover.hpp"

#include "extension/core/ExtensionLog.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>
#include <vector>

namespace kv::ext {

namespace {

constexpr auto fnHandover = "handOverFakeAddresses";

// Always nanoseconds, so the record does not depend on the clock's own tick length.
std::int64_t ticks(DNSRuntimeResolver::TimePoint at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

// A record: the address, its expiry in nanoseconds of the monotonic clock (which all
// processes of the machine share), the name.
std::string fakeAddressRecord(const DNSRuntimeResolver::Entry& entry) {
    return netext::RecordWriter().u32(entry.address).i64(ticks(entry.expiresAt)).text(entry.hostname).take();
}

// Fields are read in the order fakeAddressRecord writes them, and left-over bytes make the record
// unreadable. The address range is left to the caller.
std::optional<DNSRuntimeResolver::Entry> readFakeAddressRecord(std::string_view bytes) {
    netext::RecordReader record(bytes);
    const auto address = record.u32();
    const auto expiresAt = record.i64();
    auto hostname = record.text();
    if (!address || !expiresAt || !hostname || !record.complete()) return std::nullopt;
    return DNSRuntimeResolver::Entry{
        std::move(*hostname), *address,
        DNSRuntimeResolver::TimePoint(
            std::chrono::duration_cast<DNSRuntimeResolver::TimePoint::duration>(std::chrono::nanoseconds(*expiresAt)))};
}

void handOverFakeAddresses(DNSRuntimeResolver& resolver, netext::Handover& handover) {
    std::string why;
    if (auto records = handover.takeRecords("fakeaddresses", why)) {
        // In the order they were written: a later record of a name or an address replaces the
        // earlier one, so that no more entries are held than the pool has addresses.
        std::unordered_map<std::uint32_t, DNSRuntimeResolver::Entry> byAddress;
        // Kept the inverse of byAddress: records (a, 1), (b, 1) leave only b at 1, while (a, 1),
        // (a, 2) leave only a at 2.
        std::unordered_map<std::string, std::uint32_t> byName;
        std::size_t index = 0;
        const bool read = records->forEach([&](std::string_view bytes) {
            auto entry = readFakeAddressRecord(bytes);
            // Testing the base first keeps the unsigned subtraction from wrapping; offsets 1 to
            // 131070 pass.
            if (!entry || entry->address <= DNSRuntimeResolver::baseIPv4 ||
                entry->address - DNSRuntimeResolver::baseIPv4 > DNSRuntimeResolver::maxHostCount)
                return false;
            ++index;
            if (auto old = byName.find(entry->hostname); old != byName.end() && old->second != entry->address)
                byAddress.erase(old->second);
            if (auto old = byAddress.find(entry->address);
                old != byAddress.end() && old->second.hostname != entry->hostname)
                byName.erase(old->second.hostname);
            // byName comes first, since the next line moves the name out of the entry.
            byName[entry->hostname] = entry->address;
            byAddress[entry->address] = std::move(*entry);
            return true;
        });
        if (read) {
            std::vector<DNSRuntimeResolver::Entry> entries;
            entries.reserve(byAddress.size());
            for (auto& [address, entry] : byAddress) entries.push_back(std::move(entry));
            const auto taken = resolver.restore(std::move(entries));
            KV_EXT_LOG(info, fnHandover, fmt::format("took over {} fake addresses from the previous run", taken));
        } else {
            why = fmt::format("its record {} does not read", index + 1);
        }
    }
    if (!why.empty()) KV_EXT_LOG(warning, fnHandover, "the fake addresses handed over are dropped: " + why);
    // The callback holds the resolver by reference, so the resolver must outlive the journal's use
    // of it.
    auto journal = handover.journal("fakeaddresses", [&resolver] {
        std::vector<std::string> records;
        for (const auto& entry : resolver.entries()) records.push_back(fakeAddressRecord(entry));
        return records;
    });
    resolver.observe([journal](const DNSRuntimeResolver::Entry& entry) {
        if (auto to = journal.lock()) to->append(fakeAddressRecord(entry));
    });
}

}  // namespace kv::ext
