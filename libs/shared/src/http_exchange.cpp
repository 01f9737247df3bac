#include "shared/src/http_exchange.h"

#include "shared/network_error.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>

#include <utility>

namespace orvalen::plugin::network::detail {

namespace {

// How much of a reply the socket keeps ahead of the reader.
constexpr qint64 kReadPiece = 1 << 16;

template <typename Error>
std::exception_ptr failure(Error error)
{
    try {
        BOOST_THROW_EXCEPTION(error);
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace

HttpExchange::HttpExchange(QUrl target,
                           QByteArray request,
                           std::size_t bodyLimit,
                           std::chrono::milliseconds limit)
    : target_(std::move(target))
    , request_(std::move(request))
    , limit_(limit)
    , reader_(bodyLimit)
{}

// The socket goes first: it may still signal while it is closed.
HttpExchange::~HttpExchange()
{
    if (socket_) {
        socket_->disconnect();
        socket_->abort();
        socket_.reset();
    }
}

std::string HttpExchange::run()
{
    const bool secure = target_.scheme() == QLatin1String("https");
    if (secure && !QSslSocket::supportsSsl()) {
        BOOST_THROW_EXCEPTION(exception::NetworkError("TLS is not available"));
    }
    socket_ = secure ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
    socket_->setReadBufferSize(kReadPiece);

    // A coarse timer may fire up to 5% early; the limit must never end before its time. The
    // timer ends a wait for bytes, the deadline also a reply whose bytes keep coming.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    timer_.setInterval(static_cast<int>(limit_.count()));
    QObject::connect(
        &timer_, &QTimer::timeout, &loop_, [this] { finish(failure(exception::TimeoutError())); });
    QObject::connect(socket_.get(), &QTcpSocket::readyRead, &loop_, [this] { readArrived(); });
    QObject::connect(
        socket_.get(), &QTcpSocket::disconnected, &loop_, [this] { connectionEnded(); });
    QObject::connect(socket_.get(),
                     &QAbstractSocket::errorOccurred,
                     &loop_,
                     [this](QAbstractSocket::SocketError error) { socketFailed(error); });

    deadline_ = std::chrono::steady_clock::now() + limit_;
    timer_.start();
    const quint16 port = static_cast<quint16>(target_.port(secure ? 443 : 80));
    const QString host = target_.host(QUrl::FullyEncoded);
    if (secure) {
        auto *tls = static_cast<QSslSocket *>(socket_.get());
        QObject::connect(tls, &QSslSocket::encrypted, &loop_, [this] { send(); });
        tls->connectToHostEncrypted(host, port);
    } else {
        QObject::connect(socket_.get(), &QTcpSocket::connected, &loop_, [this] { send(); });
        socket_->connectToHost(host, port);
    }
    if (!finished_) {
        loop_.exec();
    }
    timer_.stop();
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    return reader_.takeBody();
}

void HttpExchange::send()
{
    if (!finished_) {
        socket_->write(request_);
    }
}

void HttpExchange::readArrived()
{
    if (finished_) {
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
        finish(failure(exception::TimeoutError()));
        return;
    }
    readReply();
}

void HttpExchange::connectionEnded()
{
    if (finished_ || readReply()) {
        return;
    }
    try {
        reader_.endOfInput();
        finish(nullptr);
    } catch (const exception::NetworkError &) {
        finish(std::current_exception());
    }
}

void HttpExchange::socketFailed(QAbstractSocket::SocketError error)
{
    // The server's close is the end of a reply that runs to it: the disconnection says that.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        return;
    }
    finish(failure(exception::NetworkError(socket_->errorString().toStdString())));
}

bool HttpExchange::readReply()
{
    try {
        if (!reader_.headComplete()) {
            if (!reader_.readHead(*socket_)) {
                return false;
            }
            if (reader_.status() != 200) {
                finish(failure(exception::HttpError(reader_.status())));
                return true;
            }
        }
        if (reader_.readBody(*socket_)) {
            finish(nullptr);
            return true;
        }
        return false;
    } catch (const exception::NetworkError &) {
        finish(std::current_exception());
        return true;
    }
}

void HttpExchange::finish(std::exception_ptr failure)
{
    if (finished_) {
        return;
    }
    finished_ = true;
    failure_ = std::move(failure);
    // Nothing more is read: the connection closes at once, whatever it still brings.
    socket_->abort();
    loop_.quit();
}

} // namespace orvalen::plugin::network::detail
