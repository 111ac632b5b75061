/*
 * Connects the capture with the store that outlives the process: the table, the learned host
 * names, the listeners and the connect-time programs. Without a store the table keeps its
 * preferred name, no listeners are taken over, and the other steps do nothing.
 */
#include "platform/netext/CaptureHandover.hpp"

#include <fmt/format.h>

#include "platform/bpf/ListenerMigration.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/CaptureSettings.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

using detail::log;

CaptureHandover::CaptureHandover(std::shared_ptr<Handover> store, std::unique_ptr<kv::bpf::ListenerMigration> migration)
    : store_(std::move(store)), migration_(std::move(migration)) {}

// Defined here because the header only declares ListenerMigration, and unique_ptr needs the
// complete type to delete it.
CaptureHandover::~CaptureHandover() = default;

std::string CaptureHandover::tableFor(const std::string& preferred) {
    return store_ ? store_->tableFor(preferred) : preferred;
}

void CaptureHandover::takeOver(const std::shared_ptr<CaptureSettings>& settings, const std::string& table) {
    if (!store_) return;
    settings->handOver(store_, table);
    auto& learning = settings->learning();
    std::string why;
    // Both calls report through `why`, so one warning below covers records that could not be taken
    // and records that could not be read. The names are restored before the recorder is set, which
    // therefore does not see them.
    if (auto records = store_->takeRecords("hosts", why)) {
        if (auto taken = learning.restore(*records, why))
            KV_INFO(log(), fmt::format("capture: {} learned host names taken over from the previous run", *taken));
    }
    if (!why.empty()) KV_WARNING(log(), "capture: the learned host names handed over are dropped: " + why);
    // Weak, because the settings were just given the store: a strong pointer back could keep both
    // alive. Once the settings are gone the list is empty.
    auto journal = store_->journal("hosts", [settings = std::weak_ptr(settings)] {
        auto owner = settings.lock();
        return owner ? owner->learning().records() : std::vector<std::string>{};
    });
    learning.record([journal](std::string_view record) {
        if (auto to = journal.lock()) to->append(record);
    });
}

std::map<std::string, kv::UniqueFd> CaptureHandover::takeListeners() {
    return store_ ? store_->takeListeners() : std::map<std::string, kv::UniqueFd>{};
}

void CaptureHandover::serving(const std::vector<std::pair<std::string, int>>& listeners,
                              const std::vector<kv::bpf::ConnectPrograms::Stored>& programs) {
    if (!store_) return;
    std::vector<Handover::Program> kept;
    for (const auto& [name, fd, carried] : programs) kept.push_back({name, fd, carried});
    store_->keepPrograms(kept);
    store_->openJournals();
    for (const auto& [name, fd] : listeners) store_->keep(name, fd);
}

void CaptureHandover::release() {
    if (store_) store_->releaseAll();
}

}  // namespace kv::netext
