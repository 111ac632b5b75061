#pragma once
// Downloads over QNetworkAccessManager: http and https only, TLS errors never ignored,
// the body capped (an announced length past the cap is refused at the headers, a body
// that streams past it is cut off as it arrives), our own inactivity timer, and an
// overall bound.

#include "app/Models/ViewModelServices.hpp"
#include "platform/qt/Scheduler.hpp"

#include <QNetworkAccessManager>

#include <chrono>
#include <memory>

namespace kv::app {

class NetworkDownloader final : public Downloader {
public:
    /// Qt's own buffer of a reply's unread bytes; the body is taken from it as it arrives.
    static constexpr qint64 kReadBufferSize = 64 * 1024;

    /// What the downloads held in memory, over this downloader's life.
    struct Counters {
        /// The largest body kept (never more than the cap of its download).
        std::size_t peakBodyBytes = 0;
        /// The most bytes seen waiting in Qt's buffer at once.
        std::size_t peakUnreadBytes = 0;
        /// Downloads refused by their announced length, before any body was read.
        int refusedByLength = 0;
        /// Downloads ended while their body streamed past the cap.
        int refusedWhileStreaming = 0;
    };

    explicit NetworkDownloader(kv::task::Scheduler& scheduler,
                               std::chrono::milliseconds overallLimit = std::chrono::seconds(60));
    kv::task::Async<DownloadResponse> get(std::string url, std::chrono::milliseconds inactivityTimeout,
                                          std::size_t maxBodySize, kv::task::CancellationToken cancel) override;

    const Counters& counters() const { return *counters_; }

private:
    kv::task::Scheduler& scheduler_;
    std::chrono::milliseconds overallLimit_;
    QNetworkAccessManager manager_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace kv::app
