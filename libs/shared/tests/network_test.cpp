#include "shared/network.h"

#include "shared/network_error.h"

#include <QByteArray>
#include <QEventLoop>
#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace orvalen::plugin;
namespace pt = boost::posix_time;

namespace {

// An HTTP server on 127.0.0.1 in a thread of its own, so that callers may block: it reads each
// request whole (headers and a Content-Length body), records it and writes `response`, or
// nothing when `response` is empty. The server and its loop live and die on that thread; the
// port comes back through a promise and the thread is joined, so every hand-over between the
// test and the server is one the standard library orders.
class LoopbackServer final
{
public:
    explicit LoopbackServer(QByteArray response)
        : response_(std::move(response))
    {
        std::promise<std::pair<quint16, QEventLoop *>> started;
        std::future<std::pair<quint16, QEventLoop *>> ready = started.get_future();
        thread_ = std::thread([this, &started] { serve(started); });
        std::tie(port_, loop_) = ready.get();
    }

    ~LoopbackServer()
    {
        // Queued by name: the loop quits on its own thread, even if it has not started yet.
        QMetaObject::invokeMethod(loop_, "quit", Qt::QueuedConnection);
        thread_.join();
    }

    std::string url(const std::string &path = "/tsa") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<QByteArray> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve(std::promise<std::pair<quint16, QEventLoop *>> &started)
    {
        QEventLoop loop;
        QTcpServer server;
        QObject::connect(
            &server, &QTcpServer::newConnection, &server, [this, &server] { accept(server); });
        server.listen(QHostAddress::LocalHost, 0);
        started.set_value({server.serverPort(), &loop});
        loop.exec();
    }

    void accept(QTcpServer &server)
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            socket->setParent(&server);
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                int length = 0;
                for (const QByteArray &line : buffer->left(end).split('\n')) {
                    if (line.toLower().startsWith("content-length:")) {
                        length = line.mid(15).trimmed().toInt();
                    }
                }
                if (buffer->size() < end + 4 + length) {
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(*buffer);
                }
                buffer->clear();
                if (!response_.isEmpty()) {
                    socket->write(response_);
                    socket->disconnectFromHost();
                }
            });
        }
    }

    const QByteArray response_;
    std::thread thread_;
    quint16 port_ = 0;
    QEventLoop *loop_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<QByteArray> requests_;
};

QByteArray reply(const std::string &status, const std::string &body, const std::string &extra = {})
{
    return QByteArray::fromStdString("HTTP/1.1 " + status
                                     + "\r\nContent-Length: " + std::to_string(body.size())
                                     + "\r\nConnection: close\r\n" + extra + "\r\n" + body);
}

// The limit of posts that are answered: they end with the answer, so the limit only has to
// be out of reach of a loaded machine.
const pt::time_duration kLimit = pt::seconds(120);

} // namespace

TEST(HttpPost, OkWithAnEmptyBodyIsAnEmptyText)
{
    LoopbackServer server(reply("200 OK", ""));
    EXPECT_EQ(network::post(server.url(), "q", "application/timestamp-query", kLimit), "");
}

TEST(HttpPost, BodyAndContentTypeArriveByteExact)
{
    const std::string answer("\x30\x82\x00\xff reply \0 bytes", 18);
    LoopbackServer server(reply("200 OK", answer));
    std::string body;
    for (int i = 0; i < 256; ++i) {
        body.push_back(static_cast<char>(i));
    }
    body += body;
    EXPECT_EQ(network::post(server.url("/ts?x=1"), body, "application/timestamp-query", kLimit),
              answer);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const QByteArray &request = requests[0];
    EXPECT_TRUE(request.startsWith("POST /ts?x=1 HTTP/1.1\r\n")) << request.left(40).toStdString();
    EXPECT_TRUE(request.contains("\r\nContent-Type: application/timestamp-query\r\n"));
    const int head = request.indexOf("\r\n\r\n") + 4;
    EXPECT_EQ(request.mid(head).toStdString(), body);
}

TEST(HttpPost, ErrorStatusesRaiseHttpErrorWithTheStatus)
{
    for (const char *status : {"404 Not Found",
                               "500 Internal Server Error",
                               "400 Bad Request",
                               "204 No Content",
                               "201 Created"}) {
        LoopbackServer server(
            reply(status, std::string(status).substr(0, 3) == "204" ? "" : "oops"));
        try {
            network::post(server.url(), "q", "text/plain", kLimit);
            ADD_FAILURE() << status << " did not raise";
        } catch (const network::exception::HttpError &error) {
            EXPECT_EQ(error.status(), std::stoi(status)) << status;
            EXPECT_EQ(std::string(error.what()),
                      "bad HTTP status: " + std::string(status).substr(0, 3));
        }
    }
}

TEST(HttpPost, RedirectIsNotFollowed)
{
    LoopbackServer target(reply("200 OK", "followed"));
    LoopbackServer server(reply("302 Found", "", "Location: " + target.url() + "\r\n"));
    try {
        network::post(server.url(), "q", "text/plain", kLimit);
        ADD_FAILURE() << "302 did not raise";
    } catch (const network::exception::HttpError &error) {
        EXPECT_EQ(error.status(), 302);
        EXPECT_STREQ(error.what(), "bad HTTP status: 302");
    }
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(target.requests().empty());
}

namespace {

// The lower bound is exact: a post never gives up before its limit. The upper bound only shows
// that the limit ends the wait, with room for a machine at full load.
constexpr std::chrono::milliseconds kSilentLimit{300};
constexpr std::chrono::seconds kLoadedMachineBound{20};

long long microseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

} // namespace

TEST(HttpPost, SilentServerTimesOutWithinTheLimit)
{
    LoopbackServer server{QByteArray()};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        network::post(server.url(), "q", "text/plain", pt::milliseconds(kSilentLimit.count())),
        network::exception::TimeoutError);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, kSilentLimit) << microseconds(elapsed) << " us";
    EXPECT_LT(elapsed, kLoadedMachineBound) << microseconds(elapsed) << " us";
}

TEST(HttpPost, SilentServerNeverTimesOutEarlyAcrossManyPosts)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    LoopbackServer server{QByteArray()};
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::duration> waits;
    std::atomic<int> timeouts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const auto start = std::chrono::steady_clock::now();
                try {
                    network::post(
                        server.url(), "q", "text/plain", pt::milliseconds(kSilentLimit.count()));
                } catch (const network::exception::TimeoutError &) {
                    ++timeouts;
                } catch (...) {}
                const auto elapsed = std::chrono::steady_clock::now() - start;
                std::lock_guard<std::mutex> lock(mutex);
                waits.push_back(elapsed);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(timeouts.load(), kThreads * kRounds);
    for (const auto &elapsed : waits) {
        EXPECT_GE(elapsed, kSilentLimit) << microseconds(elapsed) << " us";
        EXPECT_LT(elapsed, kLoadedMachineBound) << microseconds(elapsed) << " us";
    }
}

TEST(HttpPost, TransportFailureIsANetworkError)
{
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    try {
        network::post("http://127.0.0.1:" + std::to_string(port) + "/", "q", "text/plain", kLimit);
        ADD_FAILURE() << "refused connection did not raise";
    } catch (const network::exception::HttpError &) {
        ADD_FAILURE() << "a refused connection is no HTTP status";
    } catch (const network::exception::TimeoutError &) {
        ADD_FAILURE() << "a refused connection is no timeout";
    } catch (const network::exception::NetworkError &error) {
        EXPECT_NE(std::string(error.what()), "");
    }
}

TEST(HttpPost, OnlyAbsoluteHttpUrlsArePosted)
{
    for (const char *url : {"file:///etc/passwd",
                            "ftp://127.0.0.1/x",
                            "data:text/plain,x",
                            "/relative/path",
                            "127.0.0.1:80",
                            "gopher://127.0.0.1/",
                            "",
                            "http://"}) {
        EXPECT_THROW(network::post(url, "q", "text/plain", kLimit),
                     network::exception::NetworkError)
            << url;
    }
}

TEST(HttpPost, TwoThreadsPostAtOnce)
{
    LoopbackServer server(reply("200 OK", "stamp"));
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            try {
                if (network::post(server.url(), "q", "text/plain", kLimit) == "stamp") {
                    ++succeeded;
                }
            } catch (...) {}
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(succeeded.load(), 2);
    EXPECT_EQ(server.requests().size(), 2u);
}
