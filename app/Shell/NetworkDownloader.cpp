/*
 * Fetches a URL into memory under a size cap, an inactivity timer and an overall limit. get()
 * starts the request, hooks lambdas to the reply's signals and waits; the finished handler turns
 * the outcome into one Finished value that wakes it. The lambdas share their state through shared
 * pointers, since they can run while get() is suspended. Whatever aborts a transfer first records
 * its reason in endedBy, which then takes precedence over Qt's own error.
 */
#include "app/Shell/NetworkDownloader.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <memory>

namespace kv::app {

namespace {

// The finished handler fills exactly one of the two; get() returns the response or throws the
// error.
struct Finished {
    std::optional<DownloadResponse> response;
    std::optional<DownloadError> error;
};

// Separates the failures that have a kind of their own; the rest become `other` and keep Qt's
// text.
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
    // Follows redirects, but not from https to plain http.
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

kv::task::Async<DownloadResponse> NetworkDownloader::get(std::string url, std::chrono::milliseconds inactivityTimeout,
                                                         std::size_t maxBodySize, kv::task::CancellationToken cancel) {
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = target.scheme().toLower();
    // Checked before any request is made, so schemes such as file: never reach Qt's network
    // access.
    if (!target.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw DownloadError(DownloadError::Kind::other, "unsupported URL");

    QNetworkRequest request(target);
    request.setMaximumRedirectsAllowed(5);
    // QPointer turns null when the reply is deleted, which the lambdas and the code after the wait
    // test before using it.
    QPointer<QNetworkReply> reply = manager_.get(request);
    // Qt stops reading from the socket while this much waits unread; the body moves from
    // there into `body` as it arrives, never past the cap.
    reply->setReadBufferSize(kReadBufferSize);
    auto [wait, replier] = kv::task::expectReply<Finished>(overallLimit_, cancel, scheduler_);

    // What ended the transfer before Qt finished it: the inactivity timer, the size cap.
    auto endedBy = std::make_shared<std::optional<DownloadError>>();
    auto idle = std::make_shared<kv::task::ScheduledCall>();
    auto body = std::make_shared<kv::ByteBuffer>();
    auto counters = counters_;
    auto scheduler = &scheduler_;
    // Half the qint64 range leaves headroom, so that adding held and unread bytes cannot overflow.
    const auto cap = static_cast<qint64>(std::min<std::size_t>(maxBodySize, std::numeric_limits<qint64>::max() / 2));
    // The first reason wins. It must be stored before abort(), because aborting makes Qt emit
    // finished, and that handler reads it.
    auto abortWith = [reply, endedBy](DownloadError error) {
        if (!*endedBy) *endedBy = std::move(error);
        if (reply) reply->abort();
    };
    // Keeps the newest call in the shared `idle`, where the finished handler and the end of get()
    // can cancel it.
    auto restartIdle = [idle, scheduler, inactivityTimeout, abortWith] {
        *idle = scheduler->schedule(inactivityTimeout, [abortWith] {
            abortWith({DownloadError::Kind::timedOut, "The request timed out."});
        });
    };
    // Moves what Qt holds unread into the body; past the cap, drops the body and aborts.
    auto takeBody = [reply, body, counters, cap, abortWith] {
        if (!reply) return;
        const qint64 unread = reply->bytesAvailable();
        if (unread <= 0) return;
        counters->peakUnreadBytes = std::max(counters->peakUnreadBytes, static_cast<std::size_t>(unread));
        const auto held = static_cast<qint64>(body->size());
        // Tested before reading: with a cap of 100000, 80000 held and 30000 unread, the sum of
        // 110000 ends the download and the body never grows past the cap.
        if (held + unread > cap) {
            ++counters->refusedWhileStreaming;
            // Swapping with an empty buffer gives the memory back; clear() could keep the
            // capacity.
            kv::ByteBuffer().swap(*body);
            abortWith({DownloadError::Kind::other, "response body too large"});
            return;
        }
        // With a cap of 100000 and a capacity of 40000, needing 50000 reserves 80000 by doubling;
        // needing 90000 next reserves 100000, not 160000.
        const auto needed = static_cast<std::size_t>(held + unread);
        // Grown by hand so that the buffer's capacity never passes the cap either.
        if (needed > body->capacity())
            body->reserve(std::min(static_cast<std::size_t>(cap), std::max(needed, body->capacity() * 2)));
        // Sized for the full read, then cut to what really arrived; a failed read returns -1 and
        // leaves the body as it was.
        body->resize(needed);
        const qint64 got = reply->read(reinterpret_cast<char*>(body->data()) + held, unread);
        body->resize(static_cast<std::size_t>(held + std::max<qint64>(got, 0)));
        counters->peakBodyBytes = std::max(counters->peakBodyBytes, body->capacity());
    };
    // Started before any signal arrives, so a server that never answers is timed out too.
    restartIdle();
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, restartIdle, abortWith, counters, cap] {
        restartIdle();
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        // A length equal to the cap is allowed. A reply without a length passes here and is held
        // to the cap by takeBody().
        if (announced.isValid() && announced.toLongLong() > cap) {
            ++counters->refusedByLength;
            abortWith({DownloadError::Kind::other, "response body too large"});
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [restartIdle, takeBody] {
        restartIdle();
        takeBody();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [restartIdle] { restartIdle(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, replier = replier, endedBy, idle, body, takeBody] {
        idle->cancel();
        Finished result;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Qt reports an HTTP error status as an error too; with a success status an error
        // means the transfer broke off (the body is incomplete).
        const int code = status.isValid() ? status.toInt() : 0;
        // A 404 is not broken off and goes back as a response with its body; a 200 whose
        // connection drops midway becomes an error.
        const bool brokenOff = reply->error() != QNetworkReply::NoError && code >= 200 && code <= 299;
        if (!*endedBy && status.isValid() && !brokenOff && reply->error() != QNetworkReply::OperationCanceledError)
            takeBody();
        // Tested again because the last takeBody() may itself have passed the cap and set it.
        if (*endedBy) {
            result.error = **endedBy;
        } else if (status.isValid() && !brokenOff && reply->error() != QNetworkReply::OperationCanceledError) {
            result.response = DownloadResponse{status.toInt(), std::move(*body)};
        } else if (reply->error() == QNetworkReply::OperationCanceledError) {
            result.error = DownloadError(DownloadError::Kind::other, "cancelled");
        } else {
            result.error = mapError(reply->error(), reply->errorString());
        }
        kv::ByteBuffer().swap(*body);
        replier.reply(std::move(result));
        // Deferred, because the reply is still emitting the signal being handled.
        reply->deleteLater();
    });

    auto outcome = co_await wait;
    // Needed when the wait ended without the finished handler, which would otherwise have
    // cancelled the timer.
    idle->cancel();
    if (!outcome.replied()) {
        // Cancelled or past the overall bound: the reply is dropped with its connections.
        if (reply) {
            // Disconnected first, so that the abort does not run the finished handler for a wait
            // that is already over.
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
