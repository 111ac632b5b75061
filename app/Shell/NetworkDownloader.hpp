#pragma once
// Downloads over QNetworkAccessManager: http and https only, TLS errors never ignored,
// the body capped, our own inactivity timer, and an overall bound.

#include "app/Models/ViewModelServices.hpp"
#include "platform/qt/Scheduler.hpp"

#include <QNetworkAccessManager>

#include <chrono>

namespace kv::app {

class NetworkDownloader final : public Downloader {
public:
    explicit NetworkDownloader(kv::task::Scheduler& scheduler,
                               std::chrono::milliseconds overallLimit = std::chrono::seconds(60));
    kv::task::Async<DownloadResponse> get(std::string url, std::chrono::milliseconds inactivityTimeout,
                                          std::size_t maxBodySize, kv::task::CancellationToken cancel) override;

private:
    kv::task::Scheduler& scheduler_;
    std::chrono::milliseconds overallLimit_;
    QNetworkAccessManager manager_;
};

}  // namespace kv::app
