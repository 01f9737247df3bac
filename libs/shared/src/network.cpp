#include "shared/network.h"

#include "shared/network_error.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <limits>
#include <memory>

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

// Aborts a reply still running and deletes it; the reply must go before its manager.
struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const
    {
        if (reply->isRunning()) {
            reply->abort();
        }
        delete reply;
    }
};

int milliseconds(const boost::posix_time::time_duration &timeout)
{
    const auto total = timeout.total_milliseconds();
    return static_cast<int>(std::clamp<decltype(total)>(total, 0, std::numeric_limits<int>::max()));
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

    QNetworkRequest request(target);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QString::fromUtf8(contentType.data(), static_cast<int>(contentType.size())));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setMaximumRedirectsAllowed(0);

    QEventLoop loop;
    QNetworkAccessManager manager;
    QTimer timer;
    // A coarse timer may fire up to 5% early; the limit must never end before its time.
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.setInterval(milliseconds(timeout));
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);

    timer.start();
    const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        manager.post(request, QByteArray(body.data(), static_cast<int>(body.size()))));
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) {
        loop.exec();
    }

    if (!reply->isFinished()) {
        BOOST_THROW_EXCEPTION(exception::TimeoutError());
    }
    // The status comes first: the network layer reports statuses of 400 and above as errors
    // too, and the caller tells a refused request (4xx) from a failed exchange by the status.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && status != 200) {
        BOOST_THROW_EXCEPTION(exception::HttpError(status));
    }
    if (reply->error() != QNetworkReply::NoError) {
        BOOST_THROW_EXCEPTION(exception::NetworkError(reply->errorString().toStdString()));
    }
    if (status != 200) {
        BOOST_THROW_EXCEPTION(exception::HttpError(status));
    }
    const QByteArray answer = reply->readAll();
    return std::string(answer.constData(), static_cast<size_t>(answer.size()));
}

} // namespace orvalen::plugin::network
