#pragma once

#include "shared/src/http_reply_reader.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

class QTcpSocket;

namespace orvalen::plugin::network::detail {

/// One HTTP/1.1 exchange over a connection of its own (TLS for https:, with the peer's
/// certificate and name checked), run to its end on the calling thread's local event loop.
/// The socket buffers at most a small piece of the reply ahead of the reader, so a server
/// that sends more than the reader takes is held back by the connection's flow control, and
/// the reader stops at its bounds. Not copyable; one `run` per object.
class HttpExchange final
{
public:
    /// `request` is sent whole, as it stands, once the connection is up; the reply body may
    /// hold at most `bodyLimit` bytes; `limit` bounds the whole exchange, from the connection
    /// to the reply's last byte.
    HttpExchange(QUrl target,
                 QByteArray request,
                 std::size_t bodyLimit,
                 std::chrono::milliseconds limit);
    ~HttpExchange();

    HttpExchange(const HttpExchange &) = delete;
    HttpExchange &operator=(const HttpExchange &) = delete;

    /// The body of a 200 reply. Raises `exception::TimeoutError` when the limit passes first,
    /// `exception::HttpError` for another final status (as soon as its head has come, without
    /// reading its body) and `exception::NetworkError` for a failed connection or a reply that
    /// the reader refuses.
    std::string run();

private:
    void send();
    void readArrived();
    void connectionEnded();
    void socketFailed(QAbstractSocket::SocketError error);
    // Reads what the socket holds; true once the exchange is over.
    bool readReply();
    // Ends the exchange with its outcome (none: the reply is complete); later ends are ignored.
    void finish(std::exception_ptr failure);

    const QUrl target_;
    const QByteArray request_;
    const std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point deadline_;
    HttpReplyReader reader_;
    QEventLoop loop_;
    QTimer timer_;
    std::unique_ptr<QTcpSocket> socket_;
    bool finished_ = false;
    std::exception_ptr failure_;
};

} // namespace orvalen::plugin::network::detail
