#include "app/Shell/NetworkDownloader.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace kv::app {

namespace {

struct Finished {
    std::optional<DownloadResponse> response;
    std::optional<DownloadError> error;
};

DownloadError mapError(QNetworkReply::NetworkError code, const QString& text) {
    using E = QNetworkReply::NetworkError;
    switch (code) {
        case E::TimeoutError: return {DownloadError::Kind::timedOut, text.toStdString()};
        case E::ConnectionRefusedError: return {DownloadError::Kind::cannotConnectToHost, text.toStdString()};
        case E::NetworkSessionFailedError:
        case E::TemporaryNetworkFailureError: return {DownloadError::Kind::notConnectedToInternet, text.toStdString()};
        default: return {DownloadError::Kind::other, text.toStdString()};
    }
}

}  // namespace

NetworkDownloader::NetworkDownloader(kv::task::Scheduler& scheduler, std::chrono::milliseconds overallLimit)
    : scheduler_(scheduler), overallLimit_(overallLimit) {
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

kv::task::Async<DownloadResponse> NetworkDownloader::get(std::string url, std::chrono::milliseconds inactivityTimeout,
                                                         std::size_t maxBodySize, kv::task::CancellationToken cancel) {
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw DownloadError(DownloadError::Kind::other, "unsupported URL");

    QNetworkRequest request(target);
    request.setMaximumRedirectsAllowed(5);
    QPointer<QNetworkReply> reply = manager_.get(request);
    auto [wait, replier] = kv::task::expectReply<Finished>(overallLimit_, cancel, scheduler_);

    // What ended the transfer before Qt finished it: the inactivity timer, the size cap.
    auto endedBy = std::make_shared<std::optional<DownloadError>>();
    auto idle = std::make_shared<kv::task::ScheduledCall>();
    auto scheduler = &scheduler_;
    auto abortWith = [reply, endedBy](DownloadError error) {
        if (!*endedBy) *endedBy = std::move(error);
        if (reply) reply->abort();
    };
    auto restartIdle = [idle, scheduler, inactivityTimeout, abortWith] {
        *idle = scheduler->schedule(inactivityTimeout, [abortWith] {
            abortWith({DownloadError::Kind::timedOut, "The request timed out."});
        });
    };
    restartIdle();
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, restartIdle);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [restartIdle, abortWith, maxBodySize](qint64 received, qint64 total) {
                         restartIdle();
                         if (received > static_cast<qint64>(maxBodySize) || total > static_cast<qint64>(maxBodySize))
                             abortWith({DownloadError::Kind::other, "response body too large"});
                     });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, replier, endedBy, idle, maxBodySize] {
        idle->cancel();
        Finished result;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Qt reports an HTTP error status as an error too; with a success status an error
        // means the transfer broke off (the body is incomplete).
        const int code = status.isValid() ? status.toInt() : 0;
        const bool brokenOff = reply->error() != QNetworkReply::NoError && code >= 200 && code <= 299;
        if (*endedBy) {
            result.error = **endedBy;
        } else if (status.isValid() && !brokenOff && reply->error() != QNetworkReply::OperationCanceledError) {
            const QByteArray body = reply->read(static_cast<qint64>(maxBodySize) + 1);
            if (static_cast<std::size_t>(body.size()) > maxBodySize) {
                result.error = DownloadError(DownloadError::Kind::other, "response body too large");
            } else {
                result.response = DownloadResponse{status.toInt(), kv::ByteBuffer(body.begin(), body.end())};
            }
        } else if (reply->error() == QNetworkReply::OperationCanceledError) {
            result.error = DownloadError(DownloadError::Kind::other, "cancelled");
        } else {
            result.error = mapError(reply->error(), reply->errorString());
        }
        replier.reply(std::move(result));
        reply->deleteLater();
    });

    auto outcome = co_await wait;
    idle->cancel();
    if (!outcome.replied()) {
        // Cancelled or past the overall bound: the reply is dropped with its connections.
        if (reply) {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
        if (outcome.ending == kv::task::Ending::cancelled) throw DownloadError(DownloadError::Kind::other, "cancelled");
        throw DownloadError(DownloadError::Kind::timedOut, "The request timed out.");
    }
    if (outcome.value->error) throw *outcome.value->error;
    co_return std::move(*outcome.value->response);
}

}  // namespace kv::app
