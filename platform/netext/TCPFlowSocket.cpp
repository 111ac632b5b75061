// The application's socket of a TCP flow: its halves, its errors, what runs at once.
#include "platform/netext/TCPFlowSocket.hpp"

#include <algorithm>

#include <sys/socket.h>

#include "platform/async/Splice.hpp"

namespace kv::netext {

TCPFlowSocket::TCPFlowSocket(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    std::error_code ignored;
    // The reads and writes below run on the flow's strand, so they must answer would_block instead
    // of waiting for the peer.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

std::error_code TCPFlowSocket::open() {
    if (aborted_ || !socket_.is_open()) return asio::error::not_connected;
    opened_ = true;
    return {};
}

std::error_code TCPFlowSocket::readError() const {
    // The order decides the answer: a half that was closed, reset, handed over or taken out of the
    // loop gives shut_down, even though socket_ is closed by then too.
    if (aborted_ || handedOver_ || readClosed_ || outOfLoop_) return asio::error::shut_down;
    if (!opened_ || !socket_.is_open()) return asio::error::not_connected;
    return {};
}

std::error_code TCPFlowSocket::writeError() const {
    if (aborted_ || handedOver_ || writeClosed_ || outOfLoop_) return asio::error::shut_down;
    if (!opened_ || !socket_.is_open()) return asio::error::not_connected;
    return {};
}

bool TCPFlowSocket::readAvailable(ByteBuffer& data, std::error_code& ec, std::size_t max) {
    if ((ec = readError())) return true;
    std::size_t available = socket_.available(ec);
    if (ec) return true;
    // At least one byte is asked for, because 0 available means either nothing yet or the end of
    // the stream, and only a read tells them apart. With max 4096, 10000 available gives 4096 and
    // 0 gives 1; max must be at least 1.
    data.resize(std::clamp<std::size_t>(available, 1, max));
    std::size_t n = socket_.read_some(asio::buffer(data), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        data.clear();
        return false;
    }
    // The end of the stream is reported as true with empty data and no error, while false means
    // nothing has come yet.
    if (ec == asio::error::eof) ec = {};
    data.resize(ec ? 0 : n);
    return true;
}

std::size_t TCPFlowSocket::spliceToPipe(int pipeWrite, std::size_t max, std::error_code& ec) {
    if ((ec = readError())) return 0;
    return async::spliceSome(socket_.native_handle(), pipeWrite, max, ec);
}

std::size_t TCPFlowSocket::spliceFromPipe(int pipeRead, std::size_t max, std::error_code& ec) {
    if ((ec = writeError())) return 0;
    return async::spliceSome(pipeRead, socket_.native_handle(), max, ec);
}

std::size_t TCPFlowSocket::receiveSome(asio::mutable_buffer buffer, std::error_code& ec) {
    if ((ec = readError())) return 0;
    std::size_t n = socket_.read_some(buffer, ec);
    // For a non-empty buffer, 0 bytes without an error is the end of the stream; an empty socket
    // gives would_block instead.
    if (ec == asio::error::eof) ec = {};
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
}

std::size_t TCPFlowSocket::sendSome(asio::const_buffer buffer, std::error_code& ec) {
    if ((ec = writeError())) return 0;
    std::size_t n = socket_.write_some(buffer, ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
}

void TCPFlowSocket::leaveLoop() {
    // A second call keeps the descriptor already taken. From here reads and writes through this
    // class give shut_down, but nativeHandle and closeHalf still work on the descriptor.
    if (!outOfLoop_) outOfLoop_ = kv::releaseFromLoop(socket_);
}

void TCPFlowSocket::closeHalf(bool read, std::error_code error) {
    if (aborted_ || handedOver_ || !hasSocket()) return;
    // An error resets the whole connection, even when this half was closed before, as long as the
    // other half keeps the socket open.
    if (error) return abort();
    const int fd = nativeHandle();
    // The second half closes with the socket: the close ends the stream as a shutdown would.
    if (read) {
        if (readClosed_) return;
        readClosed_ = true;
        if (!writeClosed_) ::shutdown(fd, SHUT_RD);
    } else {
        if (writeClosed_) return;
        writeClosed_ = true;
        if (!readClosed_) ::shutdown(fd, SHUT_WR);
    }
    if (readClosed_ && writeClosed_) closeSocket();
}

void TCPFlowSocket::abort() {
    aborted_ = true;
    // Linger 0: close sends a reset instead of the end of the stream.
    const linger reset{1, 0};
    ::setsockopt(nativeHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    closeSocket();
}

void TCPFlowSocket::closeSocket() {
    outOfLoop_.reset();
    std::error_code ignored;
    socket_.close(ignored);
}

asio::ip::tcp::socket TCPFlowSocket::handBack() {
    // Set before the move, so that a later closeHalf returns early and later reads and writes get
    // shut_down.
    handedOver_ = true;
    return std::move(socket_);
}

}  // namespace kv::netext
