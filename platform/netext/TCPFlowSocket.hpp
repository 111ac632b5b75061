#pragma once
// The application's socket of a TCP flow and what is left of it, on the flow's strand: whether
// the provider opened the flow, which halves it closed, whether it was reset, handed back or
// taken out of the event loop; the error each operation gets, and the operations that run at
// once (reads and writes now, splice(2), closing a half).

#include <cstddef>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/async/Bytes.hpp"
#include "platform/async/FileDescriptor.hpp"

namespace kv::netext {

class TCPFlowSocket {
public:
    explicit TCPFlowSocket(asio::ip::tcp::socket socket);

    /// For the flow's waits, reads and writes through the loop.
    asio::ip::tcp::socket& socket() { return socket_; }

    /// Opens the flow: not_connected once reset or closed.
    std::error_code open();
    std::error_code readError() const;
    std::error_code writeError() const;
    /// False once the provider opened or closed the flow.
    bool untouched() const { return !opened_ && !readClosed_ && !writeClosed_ && !aborted_ && !handedOver_; }

    /// Reads what the socket holds (at most `max` bytes); false when it turned out to hold
    /// nothing yet.
    bool readAvailable(ByteBuffer& data, std::error_code& ec, std::size_t max);
    std::size_t spliceToPipe(int pipeWrite, std::size_t max, std::error_code& ec);
    std::size_t spliceFromPipe(int pipeRead, std::size_t max, std::error_code& ec);
    std::size_t receiveSome(asio::mutable_buffer buffer, std::error_code& ec);
    std::size_t sendSome(asio::const_buffer buffer, std::error_code& ec);

    /// -1 once closed.
    int nativeHandle() {
        if (outOfLoop_) return outOfLoop_.get();
        return socket_.is_open() ? socket_.native_handle() : -1;
    }
    void leaveLoop();
    /// Closes one half; with an error the connection is reset.
    void closeHalf(bool read, std::error_code error);
    /// The socket, for the hand-back relay; nothing else works afterwards.
    asio::ip::tcp::socket handBack();

private:
    void abort();
    bool hasSocket() const { return outOfLoop_ || socket_.is_open(); }
    void closeSocket();

    asio::ip::tcp::socket socket_;
    bool opened_ = false;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool aborted_ = false;
    bool handedOver_ = false;  // the socket went to the hand-back relay
    kv::UniqueFd outOfLoop_;   // the socket once it left the loop (socket_ is then closed)
};

}  // namespace kv::netext
