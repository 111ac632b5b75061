// The application's intake of the extension's log records: each record read and written to
// ext.log as the handler does it, the link's reads taken 64 records at a time. "Document"
// reads every record into a JSON document and flushes every line (the earlier intake) for a
// same-run comparison.

#include "app/Ext/AppCommunicationHandler.hpp"
#include "platform/log/Log.hpp"
#include "public/LogRecord.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBurst = 64;

// Encodes the records once, before the timed loops, so neither benchmark counts the encoding. The
// index at the end makes each message in the burst different.
std::vector<kv::ByteBuffer> records() {
    std::vector<kv::ByteBuffer> out;
    for (std::size_t i = 0; i < kBurst; ++i) {
        kv::LogRecord r{kv::LogRecordLevel::debug,
                        std::chrono::system_clock::now(),
                        "连接状态变更: ID=6F9619FF-8B86-D011-B42D-00C04FC964FF, 新状态=connected " + std::to_string(i),
                        "updateConnection(id:status:bytesIn:bytesOut:)",
                        "ProxyConnectionStats",
                        200};
        out.push_back(kv::encodeLogRecord(r));
    }
    return out;
}

// The process id keeps runs at the same time apart, and anything left under that name is deleted
// first. The folder itself is not created here.
std::filesystem::path folder(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    return dir;
}

void BM_IntakeDirectFlushPerRead(benchmark::State& state) {
    auto dir = folder("kv-intake-direct");
    kv::app::AppCommunicationHandler handler(
        {}, [] { return false; }, dir);
    // The records are at debug level, so the log is opened to verbose to have them written and not
    // filtered out.
    handler.extlog().setLevel(kv::log::Level::verbose);
    auto burst = records();
    for (auto _ : state) {
        // Lives for one whole burst and ends inside the timed loop, so its closing work is counted
        // once per 64 records.
        kv::log::FlushBatch read;
        for (const auto& record : burst) handler.receiveLog(record);
    }
    // Counts records, not bursts, to give a rate per record: 1,000 iterations report 64,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IntakeDirectFlushPerRead);

void BM_IntakeDocumentFlushPerLine(benchmark::State& state) {
    auto dir = folder("kv-intake-document");
    kv::app::AppCommunicationHandler handler(
        {}, [] { return false; }, dir);
    handler.extlog().setLevel(kv::log::Level::verbose);
    auto burst = records();
    // No FlushBatch is held here, so the writes are not grouped by burst. The records and log
    // level match the direct benchmark, which keeps the two rates comparable.
    for (auto _ : state) {
        for (const auto& record : burst) {
            // Builds a full LogRecord first, where the direct benchmark hands the encoded bytes to
            // the handler.
            auto decoded = kv::json::tryDecode<kv::LogRecord>(record);
            handler.extlog().write(kv::toLogLevel(decoded->level), std::move(decoded->message), decoded->functionName,
                                   decoded->fileName, static_cast<int>(decoded->lineNumber));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IntakeDocumentFlushPerLine);

}  // namespace

BENCHMARK_MAIN();
