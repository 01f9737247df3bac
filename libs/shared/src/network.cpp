/*
 * Sends one HTTP POST and hands back the string the exchange yields. The URL, content type and
 * body size are checked first, so a bad argument raises NetworkError before any exchange is
 * created. The head and body are then joined into one byte array, which HttpExchange takes over
 * along with the reply limit and the timeout. TimeoutError and HttpError derive from NetworkError,
 * so one handler for the base type covers them too.
 */
#include "shared/network.h"

#include "shared/network_error.h"
#include "shared/src/http_exchange.h"

#include <QByteArray>
#include <QUrl>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <utility>

namespace orvalen::plugin::network {

namespace exception {

NetworkError::NetworkError(const std::string &message)
    : std::runtime_error(message)
{}

NetworkError::~NetworkError() = default;

TimeoutError::TimeoutError()
    : NetworkError("network timeout reached")
{}

TimeoutError::~TimeoutError() = default;

HttpError::HttpError(int status)
    : NetworkError("bad HTTP status: " + std::to_string(status))
    , status_(status)
{}

HttpError::~HttpError() = default;

} // namespace exception

namespace {

// Fits the timeout into the range of a non-negative int: -5 ms becomes 0, and a value above
// 2147483647 ms becomes that maximum.
std::chrono::milliseconds milliseconds(const boost::posix_time::time_duration &timeout)
{
    const auto total = timeout.total_milliseconds();
    return std::chrono::milliseconds(
        std::clamp<decltype(total)>(total, 0, std::numeric_limits<int>::max()));
}

// A carriage return or line feed would end the Content-Type line early and let the rest of the
// text pass as further headers.
bool isHeaderText(boost::string_view text)
{
    return std::none_of(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The Host header: the name as it goes on the wire, an IPv6 address in brackets, the port
// when it is not the scheme's own.
QByteArray hostHeader(const QUrl &target, int defaultPort)
{
    QByteArray host = target.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    // A port left out of the URL reads as the default and is not sent. With http, 8080 is written
    // as ":8080", and 443 is written too, since the default there is 80.
    const int port = target.port(defaultPort);
    if (port != defaultPort) {
        host += ':' + QByteArray::number(port);
    }
    return host;
}

// The request's head: the path and query as the URL gives them, percent-encoded, so that no
// text of the URL can end a line of the head.
QByteArray requestHead(const QUrl &target, boost::string_view contentType, std::size_t bodySize)
{
    QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty()) {
        path = "/";
    }
    // Tests for the presence of a query, not its length, so a bare trailing "?" is kept.
    if (target.hasQuery()) {
        path += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    }
    const int defaultPort = target.scheme() == QLatin1String("https") ? 443 : 80;
    return "POST " + path + " HTTP/1.1\r\nHost: " + hostHeader(target, defaultPort)
           + "\r\nContent-Type: "
           + QByteArray(contentType.data(), static_cast<int>(contentType.size()))
           + "\r\nContent-Length: " + QByteArray::number(static_cast<qulonglong>(bodySize))
           + "\r\nConnection: close\r\n\r\n";
}

} // namespace

std::string post(boost::string_view url,
                 boost::string_view body,
                 boost::string_view contentType,
                 const boost::posix_time::time_duration &timeout)
{
    const QUrl target(QString::fromUtf8(url.data(), static_cast<int>(url.size())),
                      QUrl::TolerantMode);
    const QString scheme = target.scheme();
    if (!target.isValid() || target.isRelative() || target.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        BOOST_THROW_EXCEPTION(exception::NetworkError("unsupported URL: " + std::string(url)));
    }

    if (!isHeaderText(contentType)) {
        BOOST_THROW_EXCEPTION(exception::NetworkError("the content type is not one header line"));
    }
    // QByteArray lengths are cast to int below, so the limit has to be checked before the cast.
    if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        BOOST_THROW_EXCEPTION(exception::NetworkError("the request body is too large"));
    }
    // Content-Length is taken from the same body that is appended next; changing the body between
    // the two steps would break the framing.
    QByteArray request = requestHead(target, contentType, body.size());
    request.append(body.data(), static_cast<int>(body.size()));
    return detail::HttpExchange(target, std::move(request), kReplyLimit, milliseconds(timeout))
        .run();
}

} // namespace orvalen::plugin::network
