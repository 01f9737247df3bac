/*
 * Tests network::post against real servers on 127.0.0.1. Each LoopbackServer runs a Qt event loop
 * in its own thread, records the requests it gets and answers with prepared bytes, optionally over
 * TLS or followed by a long or slow body. The test thread blocks in post() and then checks the
 * answer or the exception, what the server recorded and, for floods, how much was sent. Record and
 * counters are shared under a mutex. TLS tests swap the process-wide roots for their duration.
 */
#include "shared/network.h"

#include "shared/network_error.h"
#include "testing/child_process.h"

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace orvalen::plugin;
namespace pt = boost::posix_time;

namespace {

// What a server sends after the response it was given: `size` zero bytes, written as fast as
// the peer takes them, or one byte every `pace` when a pace is given.
struct Body
{
    // Zero means no extra body: the server closes the connection after the response.
    qint64 size = 0;
    std::chrono::milliseconds pace{0};
};

// A certificate and its key, made for the test by openssl.
struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;
};

// A self-signed certificate (its own root) for `subjectAltName`, with a P-256 key.
TestCertificate makeCertificate(const std::string &name, const std::string &subjectAltName)
{
    // Both files go to the folder named by HOME under `name`, so certificates used in one test
    // need different names.
    const std::string folder = std::getenv("HOME");
    const std::string certificate = folder + "/" + name + ".pem";
    const std::string key = folder + "/" + name + ".key";
    // With -nodes the key is stored unencrypted and can be loaded without a passphrase. The
    // subjectAltName is what a client matches against the host it connects to.
    const auto run = orvalen::plugin::testing::runProgram("/usr/bin/openssl",
                                                          {"req",
                                                           "-x509",
                                                           "-newkey",
                                                           "ec",
                                                           "-pkeyopt",
                                                           "ec_paramgen_curve:prime256v1",
                                                           "-nodes",
                                                           "-subj",
                                                           "/CN=" + name,
                                                           "-addext",
                                                           "subjectAltName=" + subjectAltName,
                                                           "-days",
                                                           "2",
                                                           "-keyout",
                                                           key,
                                                           "-out",
                                                           certificate});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    QFile certificateFile(QString::fromStdString(certificate));
    QFile keyFile(QString::fromStdString(key));
    EXPECT_TRUE(certificateFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(keyFile.open(QIODevice::ReadOnly));
    // QSsl::Ec has to agree with the key type asked of openssl above; with another algorithm the
    // key would load as null.
    TestCertificate made{QSslCertificate(&certificateFile, QSsl::Pem),
                         QSslKey(&keyFile, QSsl::Ec, QSsl::Pem)};
    EXPECT_FALSE(made.certificate.isNull());
    EXPECT_FALSE(made.key.isNull());
    return made;
}

// The roots every TLS connection of the process trusts, for one test.
class TrustedRoots final
{
public:
    // The previous default is copied first and put back by the destructor. The default belongs to
    // the whole process, so objects of this type must nest, and one must exist before the
    // connection it is meant for is made.
    explicit TrustedRoots(const QSslCertificate &root)
        : saved_(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration configuration = saved_;
        // Replaces the list instead of adding to it, so the system's own roots do not count while
        // the object lives.
        configuration.setCaCertificates({root});
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    ~TrustedRoots() { QSslConfiguration::setDefaultConfiguration(saved_); }

    // A copy would restore the saved configuration a second time, possibly in the middle of
    // another test.
    TrustedRoots(const TrustedRoots &) = delete;
    TrustedRoots &operator=(const TrustedRoots &) = delete;

private:
    const QSslConfiguration saved_;
};

// Takes each connection in TLS with the certificate, when one is given.
class TlsServer final : public QTcpServer
{
public:
    explicit TlsServer(const TestCertificate *identity)
        : identity_(identity)
    {}

protected:
    // Qt calls this for each accepted descriptor. Without an identity the base class makes a plain
    // QTcpSocket; otherwise a QSslSocket is queued in its place, and since that is a QTcpSocket
    // delivering decrypted bytes, accept() works the same for both.
    void incomingConnection(qintptr descriptor) override
    {
        if (!identity_) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        // Certificate and key must be set before startServerEncryption(), which begins the
        // handshake with them.
        socket->setLocalCertificate(identity_->certificate);
        socket->setPrivateKey(identity_->key);
        socket->startServerEncryption();
        // Without this call nextPendingConnection() would not return the socket and the connection
        // would go unanswered.
        addPendingConnection(socket);
    }

private:
    // Borrowed, not owned: the certificate must outlive the server, so tests declare it first.
    const TestCertificate *const identity_;
};

// An HTTP server on 127.0.0.1 in a thread of its own, so that callers may block: it reads each
// request whole (headers and a Content-Length body), records it and writes `response` and then
// `body`, or nothing when `response` is empty; in TLS when it has an identity. The server and its loop live and die on that
// thread; the port comes back through a promise and the thread is joined, so every hand-over
// between the test and the server is one the standard library orders.
class LoopbackServer final
{
public:
    explicit LoopbackServer(QByteArray response,
                            Body body = {},
                            const TestCertificate *identity = nullptr)
        : response_(std::move(response))
        , body_(body)
        , identity_(identity)
    {
        std::promise<std::pair<quint16, QEventLoop *>> started;
        std::future<std::pair<quint16, QEventLoop *>> ready = started.get_future();
        // Started in the constructor body because the mutex, the condition and the records are
        // declared after thread_ and must be constructed before serve() can use them.
        thread_ = std::thread([this, &started] { serve(started); });
        // Blocks until the server listens, so url() and port() are valid as soon as the
        // constructor returns.
        std::tie(port_, loop_) = ready.get();
    }

    ~LoopbackServer()
    {
        // Queued by name: the loop quits on its own thread, even if it has not started yet.
        QMetaObject::invokeMethod(loop_, "quit", Qt::QueuedConnection);
        // The handlers use members of this object, so the thread has to end before those are
        // destroyed.
        thread_.join();
    }

    std::string url(const std::string &path = "/tsa") const
    {
        return std::string(identity_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_)
               + path;
    }

    quint16 port() const { return port_; }

    std::vector<QByteArray> requests() const
    {
        // Returns a copy made under the lock, as the server thread may add a request at any
        // moment.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    /// The body bytes the peer had taken when the first connection with a body ended; none
    /// while it has not ended within `wait`.
    std::optional<qint64> bodyTakenAtEnd(std::chrono::seconds wait) const
    {
        // The lock is released during the wait so that the disconnect handler can take it. The
        // predicate covers a connection that ended before the call as well as spurious wake-ups.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ended_.wait_for(lock, wait, [this] { return bodyEnded_.has_value(); })) {
            return std::nullopt;
        }
        return bodyEnded_;
    }

private:
    void serve(std::promise<std::pair<quint16, QEventLoop *>> &started)
    {
        QEventLoop loop;
        TlsServer server(identity_);
        QObject::connect(
            &server, &QTcpServer::newConnection, &server, [this, &server] { accept(server); });
        // Port 0 lets the system choose a free port, so servers that run side by side do not
        // collide.
        server.listen(QHostAddress::LocalHost, 0);
        // Comes after listen(), when the port is known. The constructor may return from here on,
        // so `started` must not be used afterwards.
        started.set_value({server.serverPort(), &loop});
        loop.exec();
    }

    void accept(TlsServer &server)
    {
        // Takes all waiting connections, since more than one may be pending when the signal is
        // handled.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            socket->setParent(&server);
            // One buffer for each connection, shared with the handler because the handler outlives
            // this call.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // TCP may deliver the request in pieces; until the blank line has come, the
                // handler returns and waits for the next readyRead.
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                int length = 0;
                for (const QByteArray &line : buffer->left(end).split('\n')) {
                    // Header names ignore case, hence the lower-casing. "content-length:" has 15
                    // characters, and trimmed() also removes the \r left by splitting at \n.
                    // Without the header the length stays 0.
                    if (line.toLower().startsWith("content-length:")) {
                        length = line.mid(15).trimmed().toInt();
                    }
                }
                // The 4 is the blank line's \r\n\r\n: with `end` at 20 and a length of 5 the
                // request is whole at 29 bytes.
                if (buffer->size() < end + 4 + length) {
                    return;
                }
                {
                    // Recorded before the response is written, so a test whose post() has returned
                    // an answer finds the request in requests().
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(*buffer);
                }
                buffer->clear();
                // The silent server: the connection stays open and unanswered, which leaves the
                // client to its own time limit.
                if (response_.isEmpty()) {
                    return;
                }
                socket->write(response_);
                if (body_.size == 0) {
                    // Qt sends what is still queued before it closes, so the response is not cut.
                    socket->disconnectFromHost();
                } else {
                    sendBody(*socket);
                }
            });
        }
    }

    // Writes the body in pieces while the peer takes them (or drips it at the pace), and
    // records how much of it the peer had taken when the connection ended.
    void sendBody(QTcpSocket &socket)
    {
        // 64 KiB for each write.
        static constexpr qint64 kPiece = 1 << 16;
        auto queued = std::make_shared<qint64>(0);
        // bytesWritten also counts the response head, so the count starts below zero by its size:
        // after a head of 60 bytes, 1000 written bytes mean 940 of the body.
        auto taken = std::make_shared<qint64>(-static_cast<qint64>(response_.size()));
        QObject::connect(&socket, &QTcpSocket::bytesWritten, &socket, [taken](qint64 written) {
            *taken += written;
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this, taken] {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the first connection to end is kept.
            if (!bodyEnded_) {
                // The count is still negative when the connection ends before the whole head was
                // written.
                bodyEnded_ = std::max<qint64>(*taken, 0);
                ended_.notify_all();
            }
        });
        // Queued, so the abort runs from the event loop and not inside the socket's own error
        // handling. It discards unsent data, which a peer that has gone would not take.
        QObject::connect(
            &socket,
            &QAbstractSocket::errorOccurred,
            &socket,
            [&socket](QAbstractSocket::SocketError) { socket.abort(); },
            Qt::QueuedConnection);
        if (body_.pace.count() > 0) {
            auto *timer = new QTimer(&socket);
            // The timer must not go on writing to a socket that has closed. It is a child of the
            // socket and is destroyed with it.
            QObject::connect(&socket, &QTcpSocket::disconnected, timer, &QTimer::stop);
            QObject::connect(timer, &QTimer::timeout, &socket, [this, &socket, queued, timer] {
                socket.write(QByteArray(1, '\0'));
                // Counts the byte just written and closes the connection after the last one.
                if (++*queued == body_.size) {
                    timer->stop();
                    socket.disconnectFromHost();
                }
            });
            timer->start(static_cast<int>(body_.pace.count()));
            return;
        }
        const auto pump = [this, &socket, queued] {
            // Tops the queue up to about 256 KiB and waits for the peer to take some. Without this
            // bound a flood of 1 GiB would be held in memory, and the server could not show how
            // far the client let it get.
            while (*queued < body_.size && socket.bytesToWrite() < 4 * kPiece) {
                // The last piece may be short: a body of 1048577 bytes goes out as 16 pieces of
                // 65536 and one of a single byte.
                const qint64 piece = std::min(kPiece, body_.size - *queued);
                socket.write(QByteArray(static_cast<int>(piece), '\0'));
                *queued += piece;
            }
            // Both conditions matter: all bytes were handed over, and none is left in the socket's
            // queue.
            if (*queued == body_.size && socket.bytesToWrite() == 0) {
                socket.disconnectFromHost();
            }
        };
        // Connected after the counter on purpose of order: Qt runs slots in the order they were
        // connected, so `taken` already includes the last bytes when pump closes the connection.
        QObject::connect(&socket, &QTcpSocket::bytesWritten, &socket, pump);
        // Starts the transfer; from here on each bytesWritten runs pump again.
        pump();
    }

    const QByteArray response_;
    const Body body_;
    const TestCertificate *const identity_;
    std::thread thread_;
    quint16 port_ = 0;
    // Points to a local of serve(), valid until the loop is told to quit.
    QEventLoop *loop_ = nullptr;
    // Guards the requests and the end of the body's connection.
    mutable std::mutex mutex_;
    // Signalled when bodyEnded_ gets its value, with mutex_ held.
    mutable std::condition_variable ended_;
    std::vector<QByteArray> requests_;
    std::optional<qint64> bodyEnded_;
};

// Each header in `headers` must end with \r\n, as the final lines are appended directly. No
// Content-Length is added, so a caller can announce a length or leave the body to end at the
// close.
QByteArray head(const std::string &status, const std::string &headers)
{
    return QByteArray::fromStdString("HTTP/1.1 " + status + "\r\n" + headers
                                     + "Connection: close\r\n\r\n");
}

// Content-Length is computed from `body`; lines in `extra` need their own \r\n.
QByteArray reply(const std::string &status, const std::string &body, const std::string &extra = {})
{
    return QByteArray::fromStdString("HTTP/1.1 " + status
                                     + "\r\nContent-Length: " + std::to_string(body.size())
                                     + "\r\nConnection: close\r\n" + extra + "\r\n" + body);
}

// The limit of posts that are answered: they end with the answer, so the limit only has to
// be out of reach of a loaded machine.
const pt::time_duration kLimit = pt::seconds(120);

// The text of the plain network error a post to `url` raises; a test failure, and no text,
// for any other outcome (an answer, a status, a timeout).
std::optional<std::string> networkErrorOf(const std::string &url, const std::string &what)
{
    try {
        network::post(url, "q", "text/plain", kLimit);
        // The failure does not end the test: the function goes on to return no text, and the
        // caller's own check then runs.
        ADD_FAILURE() << what << ": no error";
    } catch (const network::exception::HttpError &error) {
        // Handlers are tried from the top, so a status or a timeout is told apart before the
        // general NetworkError handler is reached.
        ADD_FAILURE() << what << ": " << error.what();
    } catch (const network::exception::TimeoutError &error) {
        ADD_FAILURE() << what << ": " << error.what();
    } catch (const network::exception::NetworkError &error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

} // namespace

TEST(HttpPost, OkWithAnEmptyBodyIsAnEmptyText)
{
    LoopbackServer server(reply("200 OK", ""));
    EXPECT_EQ(network::post(server.url(), "q", "application/timestamp-query", kLimit), "");
}

TEST(HttpPost, BodyAndContentTypeArriveByteExact)
{
    // The length, 18, is given because the answer holds two NUL bytes, at which a C string would
    // stop.
    const std::string answer("\x30\x82\x00\xff reply \0 bytes", 18);
    LoopbackServer server(reply("200 OK", answer));
    std::string body;
    // All 256 byte values, doubled below to the 512 bytes that the Content-Length check expects.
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
    EXPECT_TRUE(
        request.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n"));
    EXPECT_TRUE(request.contains("\r\nContent-Length: 512\r\n"));
    EXPECT_TRUE(request.contains("\r\nConnection: close\r\n"));
    // Skips the blank line, so the rest of the request is the body alone.
    const int head = request.indexOf("\r\n\r\n") + 4;
    EXPECT_EQ(request.mid(head).toStdString(), body);
}

TEST(HttpPost, NoTextOfTheUrlOrContentTypeEndsALineOfTheHead)
{
    LoopbackServer server(reply("200 OK", "stamp"));
    // Line breaks in both the path and the query; they must arrive percent-encoded, as %0D%0A,
    // inside the request line.
    const std::string url = server.url("/a b\r\nX-Injected: 1?q=\r\nX-Injected: 2");
    EXPECT_EQ(network::post(url, "q", "text/plain", kLimit), "stamp");
    // A content type with a line break is not encoded but refused, and the single recorded request
    // below shows that nothing was sent for it.
    EXPECT_THROW(network::post(server.url(), "q", "text/plain\r\nX-Injected: 3", kLimit),
                 network::exception::NetworkError);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const QByteArray head = requests[0].left(requests[0].indexOf("\r\n\r\n"));
    // The text "X-Injected" does occur in the encoded URL, so the search includes the newline that
    // would make it a header line.
    EXPECT_FALSE(head.contains("\nX-Injected")) << head.toStdString();
    EXPECT_TRUE(head.startsWith("POST /a%20b%0D%0AX-Injected:%201?q=%0D%0AX-Injected:%202 "))
        << head.toStdString();
}

// Three ways to end a body give the same five bytes. The chunks carry 3 ("sta") and 2 ("mp")
// bytes, the extension ";x=1" is ignored and the chunk of size 0 ends the text. The HTTP/1.0 reply
// has no length and ends with the connection, and the 100 reply is passed over for the one after
// it.
TEST(HttpPost, BodiesComeInChunksOrUpToTheClose)
{
    const struct
    {
        const char *name;
        QByteArray response;
    } cases[] = {
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "3\r\nsta\r\n2;x=1\r\nmp\r\n0\r\n\r\n"},
        {"up to the close", "HTTP/1.0 200 OK\r\n\r\nstamp"},
        {"after an interim reply",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstamp"},
    };

    for (const auto &test : cases) {
        LoopbackServer server(test.response);
        EXPECT_EQ(network::post(server.url(), "q", "text/plain", kLimit), "stamp") << test.name;
    }
}

// The second reply announces 10 bytes but closes after 5, and must not be returned as a short
// answer. The third is refused for its coding instead of handing over bytes that would still need
// decoding.
TEST(HttpPost, MalformedOrCutRepliesAreNetworkErrors)
{
    const struct
    {
        const char *response;
        const char *error;
    } cases[] = {
        {"SSH-2.0-OpenSSH_9.2\r\n", "is not HTTP/1.x"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nstamp",
         "the connection closed before the reply was complete"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nstamp", "unsupported content coding"},
    };

    for (const auto &test : cases) {
        LoopbackServer server(test.response);
        const auto error = networkErrorOf(server.url(), test.response);
        // Only a part of the message is matched, so the wording around it may change.
        EXPECT_NE(error.value_or("").find(test.error), std::string::npos)
            << test.response << ": " << error.value_or("");
    }
}

// `local` names the address the servers listen on, `other` does not. One good exchange comes
// first, so the refusals that follow are not due to a broken TLS setup.
TEST(HttpPost, TlsPeersAreCheckedByTheirRootAndName)
{
    const TestCertificate local = makeCertificate("local", "IP:127.0.0.1");
    const TestCertificate other = makeCertificate("other", "DNS:other.example");
    {
        const TrustedRoots roots(local.certificate);
        LoopbackServer server(reply("200 OK", "stamp"), {}, &local);
        EXPECT_EQ(network::post(server.url(), "q", "text/plain", kLimit), "stamp");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].startsWith("POST /tsa HTTP/1.1\r\n"));
    }

    // Each case breaks one condition only: the first presents a certificate with the right name
    // but an unknown root, the second a known root but the name other.example.
    const struct
    {
        const char *name;
        const TestCertificate &trusted;
        const TestCertificate &presented;
    } refused[] = {
        {"an untrusted root", other, local},
        {"a certificate for another name", other, other},
    };

    for (const auto &test : refused) {
        const TrustedRoots roots(test.trusted.certificate);
        LoopbackServer server(reply("200 OK", "stamp"), {}, &test.presented);
        // The error is printed and not compared; networkErrorOf() has already recorded a failure
        // if another outcome came.
        if (const auto error = networkErrorOf(server.url(), test.name)) {
            std::cout << test.name << ": " << *error << "\n";
        }
        // The handshake fails before the request goes out, so the server must have seen none.
        EXPECT_TRUE(server.requests().empty()) << test.name;
    }
}

// Only 200 counts as success here: 201 and 204 raise an error too, although HTTP classes them as
// successful.
TEST(HttpPost, ErrorStatusesRaiseHttpErrorWithTheStatus)
{
    for (const char *status : {"404 Not Found",
                               "500 Internal Server Error",
                               "400 Bad Request",
                               "204 No Content",
                               "201 Created"}) {
        // A 204 reply has no body in HTTP, so it is sent with an empty one.
        LoopbackServer server(
            reply(status, std::string(status).substr(0, 3) == "204" ? "" : "oops"));
        try {
            network::post(server.url(), "q", "text/plain", kLimit);
            ADD_FAILURE() << status << " did not raise";
        } catch (const network::exception::HttpError &error) {
            // std::stoi stops at the space, so "404 Not Found" gives 404.
            EXPECT_EQ(error.status(), std::stoi(status)) << status;
            EXPECT_EQ(std::string(error.what()),
                      "bad HTTP status: " + std::string(status).substr(0, 3));
        }
    }
}

TEST(HttpPost, RedirectIsNotFollowed)
{
    // The target really answers 200, so a client that followed the redirect would return
    // "followed" and reach the failure below.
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

// Fine enough to show by how little a bound was missed.
long long microseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

} // namespace

TEST(HttpPost, SilentServerTimesOutWithinTheLimit)
{
    // Braces, because LoopbackServer server(QByteArray()) would declare a function.
    LoopbackServer server{QByteArray()};
    // Taken before the call, so the time measured is at least as long as the wait inside post().
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        network::post(server.url(), "q", "text/plain", pt::milliseconds(kSilentLimit.count())),
        network::exception::TimeoutError);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, kSilentLimit) << microseconds(elapsed) << " us";
    EXPECT_LT(elapsed, kLoadedMachineBound) << microseconds(elapsed) << " us";
}

// Eight threads with six posts each give 48 waits on one server, which makes a timer that fires
// slightly early far more likely to show than a single post does.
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
                // Measured before the lock is taken, so waiting for the other threads does not
                // lengthen the result and hide an early timeout.
                const auto elapsed = std::chrono::steady_clock::now() - start;
                std::lock_guard<std::mutex> lock(mutex);
                waits.push_back(elapsed);
            }
        });
    }
    // After the joins no thread touches `waits` any more, so it is read below without the lock.
    for (auto &thread : threads) {
        thread.join();
    }
    // Other exceptions are swallowed in the threads, where they would otherwise end the process;
    // they show here as a missing timeout.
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
        // Borrows a free port from the system and gives it back at the end of the block, so that
        // the connection to it is refused.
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
        // The wording comes from the system or Qt, so it only has to be non-empty.
        EXPECT_NE(std::string(error.what()), "");
    }
}

// Covers other schemes, a relative path, an address without a scheme, an empty text and a URL
// without a host. No server is started, as each must be refused for its form.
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
    // A failed or wrong answer in either thread leaves the count below 2.
    EXPECT_EQ(succeeded.load(), 2);
    EXPECT_EQ(server.requests().size(), 2u);
}

namespace {

std::string length(qint64 bytes)
{
    return "Content-Length: " + std::to_string(bytes) + "\r\n";
}

constexpr qint64 kLimit64 = static_cast<qint64>(network::kReplyLimit);
// More than the sockets could ever hold ahead of the reader.
constexpr qint64 kFlood = qint64(1) << 30;

// The largest socket buffer the kernel gives one side (the last field of the sysctl), or
// `fallback` where it cannot be read.
qint64 socketBufferMaximum(const char *sysctl, qint64 fallback)
{
    std::ifstream file(sysctl);
    qint64 minimum = 0;
    qint64 initial = 0;
    qint64 maximum = 0;
    // If the file cannot be opened or holds fewer than three numbers, the stream is in a failed
    // state and the fallback is used.
    return file >> minimum >> initial >> maximum ? maximum : fallback;
}

// How much of a flood may leave a server whose client stopped reading: what the client
// took, the kernel's buffers on both sides (counted twice, for the kernel's own accounting),
// and the server's own queue. Far below the flood: the connection's flow control holds the
// rest back, however busy the machine is.
qint64 floodBound()
{
    const qint64 receive = socketBufferMaximum("/proc/sys/net/ipv4/tcp_rmem", 6 << 20);
    const qint64 send = socketBufferMaximum("/proc/sys/net/ipv4/tcp_wmem", 4 << 20);
    // With the fallbacks this is 1 + 2 * (6 + 4) + 4 = 25 MiB, against a flood of 1024 MiB. The
    // last 4 MiB leave ample room for the server's queue, which pump keeps below 320 KiB.
    return kLimit64 + 2 * (receive + send) + (4 << 20);
}

} // namespace

// The limit is inclusive: a reply of exactly kReplyLimit bytes is accepted, and its zero bytes do
// not end the text.
TEST(HttpPost, ReplyOfTheLimitIsTakenWhole)
{
    LoopbackServer server(head("200 OK", length(kLimit64)), Body{kLimit64});
    const std::string answer = network::post(server.url(), "q", "text/plain", kLimit);
    EXPECT_EQ(answer.size(), network::kReplyLimit);
    EXPECT_EQ(answer.find_first_not_of('\0'), std::string::npos);
}

TEST(HttpPost, ReplyPastTheLimitIsRefused)
{
    struct Case
    {
        const char *name;
        QByteArray head;
        qint64 body;
    };

    // The first two cases announce a length above the limit. The third has no Content-Length, so
    // the excess can be noticed only by counting the bytes as they come.
    const Case cases[] = {
        {"one byte more", head("200 OK", length(kLimit64 + 1)), kLimit64 + 1},
        {"a flood announced", head("200 OK", length(kFlood)), kFlood},
        {"a flood up to the close", head("200 OK", ""), kFlood},
    };
    for (const Case &test : cases) {
        LoopbackServer server(test.head, Body{test.body});
        EXPECT_EQ(networkErrorOf(server.url(), test.name),
                  std::optional<std::string>("the reply is larger than 1048576 bytes"))
            << test.name;
        // The reply with one byte too many may fit the socket buffers whole, so the amount sent
        // says something only for the floods.
        if (test.body == kFlood) {
            // post() may return before the server notices the close, hence the wait for the end of
            // the connection.
            const auto taken = server.bodyTakenAtEnd(std::chrono::seconds(120));
            ASSERT_TRUE(taken.has_value()) << test.name;
            std::cout << test.name << ": the server wrote " << *taken << " of " << kFlood
                      << " bytes\n";
            EXPECT_LT(*taken, floodBound()) << test.name;
        }
    }
}

// The status takes precedence over the size: an oversized error page still gives HttpError with
// 500, and the client does not read the flood to its end. A size error would pass this handler and
// fail the test.
TEST(HttpPost, ErrorStatusWithAFloodKeepsItsStatus)
{
    LoopbackServer server(head("500 Internal Server Error", length(kFlood)), Body{kFlood});
    try {
        network::post(server.url(), "q", "text/plain", kLimit);
        ADD_FAILURE() << "no error";
    } catch (const network::exception::HttpError &error) {
        EXPECT_EQ(error.status(), 500);
    }
    const auto taken = server.bodyTakenAtEnd(std::chrono::seconds(120));
    ASSERT_TRUE(taken.has_value());
    EXPECT_LT(*taken, floodBound());
}

TEST(HttpPost, ReplyStillComingAtTheLimitTimesOut)
{
    // A byte every 20 ms would take 40 s: the limit ends the exchange, not the last byte.
    LoopbackServer server(head("200 OK", length(2000)), Body{2000, std::chrono::milliseconds(20)});
    const auto start = std::chrono::steady_clock::now();
    // Bytes arrive about every 20 ms, so a limit on silence alone would not end this exchange. The
    // 300 ms must cover the whole of it, in which some 15 of the 2000 bytes can arrive.
    EXPECT_THROW(
        network::post(server.url(), "q", "text/plain", pt::milliseconds(kSilentLimit.count())),
        network::exception::TimeoutError);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, kSilentLimit) << microseconds(elapsed) << " us";
    EXPECT_LT(elapsed, kLoadedMachineBound) << microseconds(elapsed) << " us";
}
