#pragma once
// What the view model's tests share: a loopback HTTP server, the model with its services in a
// private home, and the profile errors' cases.

#include "app/Models/AppError.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ViewModel.hpp"
#include "app/Models/Profiles/ProfileFiles.hpp"
#include "app/Shell/NetworkDownloader.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "tests/support/MainScheduler.hpp"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing::view_model {

using kv::app::ViewModel;

inline const std::string kRemoteProfile =
    "<ProxyProfile><ProxyList><Proxy id=\"7\" type=\"SOCKS5\"><Options>0</Options><Port>1080</Port>"
    "<Address>127.0.0.1</Address></Proxy></ProxyList><RuleList /></ProxyProfile>";

/// A loopback HTTP server: answers each request with the reply the test set for its
/// path, or keeps silent.
class HttpFixture {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool silent = false;
        /// Content-Length sent in place of the body's size.
        std::optional<std::size_t> declaredLength;
        /// Bytes of 'x' streamed after `body` as the client takes them, chunked when
        /// `chunked` (no Content-Length), else announced in Content-Length.
        std::size_t streamed = 0;
        bool chunked = false;
    };
    std::map<std::string, Reply> replies;
    std::vector<std::string> paths;
    /// Body bytes written for each path (streamed replies).
    std::map<std::string, std::size_t> sent;

    HttpFixture() {
        if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (auto* socket = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    if (!buffer->contains("\r\n\r\n")) return;
                    const auto line = buffer->left(buffer->indexOf("\r\n")).split(' ');
                    const std::string path = line.size() > 1 ? line[1].toStdString() : "";
                    paths.push_back(path);
                    auto found = replies.find(path);
                    const Reply reply = found != replies.end() ? found->second : Reply{404, "no", false};
                    if (reply.silent) return;
                    if (reply.streamed) return stream(socket, path, reply);
                    const auto length = reply.declaredLength.value_or(reply.body.size());
                    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) +
                                     " X\r\nContent-Length: " + QByteArray::number(static_cast<qsizetype>(length)) +
                                     "\r\nConnection: close\r\n\r\n" + QByteArray::fromStdString(reply.body);
                    socket->write(out);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }

private:
    // Writes the streamed body a piece at a time, the next piece when the socket has sent
    // most of the last, until it is all sent or the client has gone.
    void stream(QTcpSocket* socket, const std::string& path, const Reply& reply) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
        head += reply.chunked
                    ? QByteArray("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + QByteArray::number(static_cast<qsizetype>(reply.streamed)) + "\r\n";
        socket->write(head + "Connection: close\r\n\r\n");
        auto left = std::make_shared<std::size_t>(reply.streamed);
        auto more = [this, socket, path, left, chunked = reply.chunked] {
            constexpr std::size_t kPiece = 64 * 1024;
            while (*left > 0 && socket->bytesToWrite() < static_cast<qint64>(2 * kPiece) &&
                   socket->state() == QAbstractSocket::ConnectedState) {
                const auto n = std::min(*left, kPiece);
                const QByteArray data(static_cast<qsizetype>(n), 'x');
                socket->write(chunked ? QByteArray::number(static_cast<qsizetype>(n), 16) + "\r\n" + data + "\r\n"
                                      : data);
                *left -= n;
                sent[path] += n;
            }
            if (*left == 0 && socket->state() == QAbstractSocket::ConnectedState) {
                if (chunked) socket->write("0\r\n\r\n");
                *left = std::numeric_limits<std::size_t>::max();  // done: no more writes
                socket->disconnectFromHost();
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [more, left] {
            if (*left != std::numeric_limits<std::size_t>::max()) more();
        });
        more();
    }

    QTcpServer server_;
};

class NoArchive final : public kv::app::LogArchiveWriter {
public:
    std::vector<std::filesystem::path> targets;
    kv::task::Async<std::string> exportKestrelvaneLogs(std::filesystem::path target) override {
        targets.push_back(target);
        co_return target.string();
    }
};

struct Model {
    explicit Model(kv::task::Scheduler& scheduler = kv::testing::mainScheduler(),
                   kv::app::Downloader* downloader = nullptr)
        : network(scheduler),
          model(manager, defaults,
                ViewModel::Services{scheduler, panels, archive, downloader ? *downloader : network, clock}) {}

    TempDir home;
    kv::app::UserDefaults defaults{home / "conf/kestrelvane.conf"};
    RecordingSender sender;
    kv::app::ProfileFolders folders{home / "data/Kestrelvane/Profiles", home / "data/Profiles"};
    kv::app::ProfileManager manager{folders, defaults, sender, kv::testing::mainScheduler()};
    FakePanels panels;
    NoArchive archive;
    kv::app::NetworkDownloader network;
    kv::Date now = kv::Date(std::chrono::hours(500000));
    kv::testing::WallAt clock{now};
    ViewModel model;

    std::filesystem::path profile(const std::string& name) const { return folders.profiles / name; }
};

inline ViewModel::ProfileError::Case errorCase(const std::function<void()>& call, std::string* text = nullptr) {
    try {
        call();
    } catch (const ViewModel::ProfileError& e) {
        if (text) *text = e.text();
        return e.kind();
    }
    ADD_FAILURE() << "no ProfileError";
    return ViewModel::ProfileError::Case::fileNotFound;
}

}  // namespace kv::testing::view_model
