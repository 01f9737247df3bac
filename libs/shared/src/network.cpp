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
#include <chrono>
#include <cstddef>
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

// How much of a body the network layer keeps ahead of this call's reading.
constexpr qint64 kReadPiece = 1 << 16;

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

// Takes the reply body as it arrives, straight into the answer, and stops the exchange once the
// body would pass `kReplyLimit` or the deadline has passed, whichever comes first.
class BodyReader final
{
public:
    BodyReader(QNetworkReply &reply,
               QEventLoop &loop,
               std::chrono::steady_clock::time_point deadline)
        : reply_(reply)
        , loop_(loop)
        , deadline_(deadline)
    {}

    // The declared length, when the headers give one: a reply that announces too much is
    // refused before its body is read.
    void takeHeaders()
    {
        bool known = false;
        const qint64 declared =
            reply_.header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (!known || declared < 0) {
            return;
        }
        if (static_cast<quint64>(declared) > kReplyLimit) {
            stop(tooLarge_);
            return;
        }
        answer_.reserve(static_cast<std::size_t>(declared));
    }

    // New bytes while the exchange runs: taken unless the deadline has passed.
    void takeArrived()
    {
        if (tooLarge_ || late_) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline_) {
            stop(late_);
            return;
        }
        takeBody();
    }

    // What the reply holds: all of it once the reply has finished.
    void takeBody()
    {
        for (qint64 available = reply_.bytesAvailable(); available > 0;
             available = reply_.bytesAvailable()) {
            if (static_cast<quint64>(available) > kReplyLimit - answer_.size()) {
                stop(tooLarge_);
                return;
            }
            const std::size_t before = answer_.size();
            answer_.resize(before + static_cast<std::size_t>(available));
            const qint64 read = reply_.read(&answer_[before], available);
            answer_.resize(before + static_cast<std::size_t>(std::max<qint64>(read, 0)));
            if (read <= 0) {
                return;
            }
        }
    }

    bool tooLarge() const { return tooLarge_; }

    bool late() const { return late_; }

    std::string take() { return std::move(answer_); }

private:
    // Ends the exchange at once: an aborted reply reads nothing more from its connection.
    void stop(bool &reason)
    {
        reason = true;
        reply_.abort();
        loop_.quit();
    }

    QNetworkReply &reply_;
    QEventLoop &loop_;
    const std::chrono::steady_clock::time_point deadline_;
    std::string answer_;
    bool tooLarge_ = false;
    bool late_ = false;
};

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

    // The limit covers the whole exchange: the timer ends a wait for bytes, the deadline also
    // a reply whose bytes keep coming.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timer.interval());
    timer.start();
    const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        manager.post(request, QByteArray(body.data(), static_cast<int>(body.size()))));
    // The network layer keeps no more than a piece of the body ahead of this reader.
    reply->setReadBufferSize(kReadPiece);
    BodyReader reader(*reply, loop, deadline);
    QObject::connect(
        reply.get(), &QNetworkReply::metaDataChanged, &loop, [&reader] { reader.takeHeaders(); });
    QObject::connect(
        reply.get(), &QNetworkReply::readyRead, &loop, [&reader] { reader.takeArrived(); });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) {
        loop.exec();
    }
    if (!reader.tooLarge() && !reader.late() && reply->isFinished()) {
        reader.takeBody();
    }

    // The status comes first: the network layer reports statuses of 400 and above as errors
    // too, and the caller tells a refused request (4xx) from a failed exchange by the status.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reader.tooLarge()) {
        if (status != 0 && status != 200) {
            BOOST_THROW_EXCEPTION(exception::HttpError(status));
        }
        BOOST_THROW_EXCEPTION(exception::NetworkError("the reply is larger than "
                                                      + std::to_string(kReplyLimit) + " bytes"));
    }
    if (reader.late() || !reply->isFinished()) {
        BOOST_THROW_EXCEPTION(exception::TimeoutError());
    }
    if (status != 0 && status != 200) {
        BOOST_THROW_EXCEPTION(exception::HttpError(status));
    }
    if (reply->error() != QNetworkReply::NoError) {
        BOOST_THROW_EXCEPTION(exception::NetworkError(reply->errorString().toStdString()));
    }
    if (status != 200) {
        BOOST_THROW_EXCEPTION(exception::HttpError(status));
    }
    return reader.take();
}

} // namespace orvalen::plugin::network
