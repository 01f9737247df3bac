#include "nmh.h"

#include "environment/frame_output.h"
#include "frame_channel.h"
#include "request_file.h"
#include "session/chunk_store.h"
#include "session/message_handler.h"
#include "session/reply_cutter.h"
#include "session/session.h"
#include "session/style_message.h"
#include "shared/config.h"
#include "shared/exception.h"
#include "shared/message.h"
#include "transport_messages.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QThread>
#include <QVariant>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <thread>

namespace orvalen::plugin::module {

namespace fs = boost::filesystem;

namespace {

boost::shared_ptr<format::Config> makeDescriptor()
{
    auto config = boost::make_shared<format::Config>();
    config->type = "nmh";
    config->description =
        "provides comminucation plugin-plugin.exension via google native messaging protocol";
    config->state = "loaded";
    config->format = {"module", "1.3.12.0", "plugin"};
    return config;
}

// A path as Boost writes it to a stream: in double quotes, with '"' and '&' escaped by '&'.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '&') {
            out += '&';
        }
        out += c;
    }
    return out + '"';
}

// The request file of "-r <file>" when the command line has that option and nothing this
// parser does not know.
boost::optional<QString> requestFileOption()
{
    if (!QCoreApplication::instance()) {
        return boost::none;
    }
    QCommandLineParser parser;
    const QCommandLineOption request(
        QStringList{"r", "request"}, "Get request from local file", "file");
    parser.addOption(request);
    if (!parser.parse(QCoreApplication::arguments()) || !parser.isSet(request)) {
        return boost::none;
    }
    return parser.value(request);
}

// A relative path names a file of the folder the host was started in, which the host keeps
// in the application's "startFolder" property before it makes the program folder current.
fs::path callersPath(const fs::path &path)
{
    if (path.empty() || path.is_absolute() || !QCoreApplication::instance()) {
        return path;
    }
    const QString start = QCoreApplication::instance()->property(startFolderProperty).toString();
    return start.isEmpty() ? path : fs::path(start.toStdString()) / path;
}

// The method's data of a parsed request when it is a string, the one field that may be many
// megabytes; null otherwise.
rapidjson::Value *methodData(rapidjson::Document &document)
{
    if (!document.IsObject()) {
        return nullptr;
    }
    const auto method = document.FindMember("method");
    if (method == document.MemberEnd() || !method->value.IsObject()) {
        return nullptr;
    }
    const auto data = method->value.FindMember("data");
    if (data == method->value.MemberEnd() || !data->value.IsString()) {
        return nullptr;
    }
    return &data->value;
}

// Reads a request from its frame body, parsing the body in place. The method's data is left
// out of the reading of the other fields and then moved out of the body in steps that give
// the body's memory back as they go, so that a large request is not held twice.
void readMessage(FrameBody &body, format::Message &message)
{
    rapidjson::Document document;
    json::detail::parseInSitu(body.data(), body.size(), document);
    rapidjson::Value *data = methodData(document);
    std::string_view text;
    if (data) {
        text = {data->GetString(), data->GetStringLength()};
        data->SetString("", 0);
    }
    json::detail::readValue(document, message);
    if (data) {
        body.moveInto(text, message.method.data);
    }
}

} // namespace

Nmh::Nmh()
    : Nmh(STDIN_FILENO, plugin_frame_output())
{}

Nmh::Nmh(int input, int output)
    : Module(makeDescriptor())
    , channel(std::make_unique<FrameChannel>(input, output))
{
    interrupted = false;
}

Nmh::~Nmh() = default;

INmh *Nmh::nmh()
{
    return this;
}

IProtocol *Nmh::protocol()
{
    return this;
}

boost::shared_ptr<format::Config> Nmh::descriptor()
{
    return makeDescriptor();
}

void Nmh::exec()
{
    // Frames use raw descriptors: there is no text mode to switch off.
    std::thread thread;
    try {
        thread = std::thread([this] {
            {
                const std::lock_guard<std::mutex> lock(workerLock);
                worker = QThread::currentThread();
                if (interrupted) {
                    worker->requestInterruption();
                }
            }
            workingThread(*this);
            const std::lock_guard<std::mutex> lock(workerLock);
            worker = nullptr;
        });
    } catch (const std::system_error &e) {
        BOOST_LOG_TRIVIAL(error) << "nmh: the worker thread cannot be started: " << e.what();
        throw;
    }
    thread.join();
}

void Nmh::interrupt()
{
    BOOST_LOG_TRIVIAL(warning) << "nmh: do main loop interruption";
    interrupted.exchange(true);
    channel->wake();
    const std::lock_guard<std::mutex> lock(workerLock);
    if (worker) {
        worker->requestInterruption();
    }
}

boost::shared_ptr<format::Message> Nmh::receive()
{
    FrameChannel::Frame frame = channel->read();
    switch (frame.status) {
    case FrameChannel::Status::Frame:
        break;
    case FrameChannel::Status::TooLong:
        BOOST_LOG_TRIVIAL(warning) << "nmh: frame length " << frame.length
                                   << " exceeds the limit of " << FrameChannel::maxFrameLength;
        return {};
    case FrameChannel::Status::Truncated:
        BOOST_LOG_TRIVIAL(warning) << "nmh: standard input ended inside a frame";
        return {};
    case FrameChannel::Status::EndMarker:
    case FrameChannel::Status::End:
    case FrameChannel::Status::Interrupted:
        return {};
    }

    // The body is parsed in place; a copy is kept only for the debug log line.
    std::string raw;
    if (frame.body.view().find("\"debug\"") != std::string_view::npos) {
        raw = frame.body.view();
    }
    auto message = boost::make_shared<format::Message>();
    readMessage(frame.body, *message);
    if (message->mode == "debug") {
        BOOST_LOG_TRIVIAL(info) << "nmh: receive: " << raw;
    }
    return message;
}

void Nmh::send(const boost::shared_ptr<format::Message> &message)
{
    // Only UTF-8 goes out: a text that is no UTF-8 (a style file's, a request's) is mended
    // in the message itself, which is not sent twice.
    format::makeWellFormedUtf8(*message);
    sendText(format::to_json(*message), message->mode);
}

void Nmh::sendText(std::string_view text, const std::string &mode)
{
    if (mode == "debug") {
        BOOST_LOG_TRIVIAL(info) << "nmh: send: " << text;
    }
    try {
        channel->write(text);
    } catch (const std::system_error &) {
        // The peer is gone: nothing more can be said to it.
        interrupted.exchange(true);
        channel->wake();
        throw;
    }
}

boost::shared_ptr<format::Message> Nmh::singleShot() const
{
    const auto file = requestFileOption();
    if (!file) {
        return {};
    }
    auto message = boost::make_shared<format::Message>();
    try {
        const fs::path path = callersPath(fs::path(file->toUtf8().toStdString()));
        BOOST_LOG_TRIVIAL(info) << "nmh: try processing request file " << quoted(path.string());
        format::from_json(readRequestFile(path, FrameChannel::maxFrameLength, interrupted),
                          *message);
    } catch (const exception::Exception &e) {
        BOOST_LOG_TRIVIAL(error) << "exception: " << boost::diagnostic_information(e);
        message->code = std::to_string(e.code().value());
        message->errorMessage = e.message();
        message->error = e.what();
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(error) << "exception: " << boost::diagnostic_information(e);
        message->error = e.what();
    }
    return message;
}

void Nmh::workingThread(Nmh &nmh)
{
    BOOST_LOG_TRIVIAL(debug) << "nmh: running working thread";
    MessageHandler handler(nmh.sessionReference());
    ChunkStore store;
    const ReplyCutter cutter;

    bool single = false;
    try {
        if (const auto request = nmh.singleShot()) {
            single = true;
            BOOST_LOG_TRIVIAL(info)
                << "nmh: processing single message: " << messageSummary(*request);
            if (const auto reply = handler.handle(request)) {
                BOOST_LOG_TRIVIAL(info) << "nmh: response message: " << messageSummary(*reply);
                nmh.send(reply);
            }
        } else if (const auto session = nmh.sessionReference().lock()) {
            BOOST_LOG_TRIVIAL(debug) << "nmh: make handshake and return style";
            nmh.send(makeHandshakeMessage());
            nmh.send(makeStyleMessage(session));
        }
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning)
            << "nmh: single message processing seems to failed, reason: " << e.what();
        return;
    }
    if (single) {
        return;
    }

    std::string answeredId;
    while (!nmh.interrupted) {
        try {
            BOOST_LOG_TRIVIAL(debug) << "nmh: listen stdin...";
            const auto message = nmh.receive();
            if (!message) {
                BOOST_LOG_TRIVIAL(warning) << "nmh: stdin reading seems to failed";
                nmh.interrupt();
                continue;
            }
            if (message->meta.chunk.empty() || message->meta.chunk == "1") {
                answeredId.clear();
            }
            if (message->id == answeredId) {
                BOOST_LOG_TRIVIAL(warning)
                    << "nmh: skip obsolete message " << messageSummary(*message);
                continue;
            }
            BOOST_LOG_TRIVIAL(debug) << "nmh: got message " << messageSummary(*message);

            const auto joined = store.join(message);
            if (!joined) {
                BOOST_LOG_TRIVIAL(info) << "nmh: message joining empty, waiting for next chunk";
                continue;
            }
            const auto reply = handler.handle(joined, store.isDecoded(joined));
            if (!reply) {
                BOOST_LOG_TRIVIAL(warning) << "nmh: message processing seems to failed";
                nmh.interrupt();
                continue;
            }
            BOOST_LOG_TRIVIAL(warning) << "nmh: got response: " << messageSummary(*reply);
            // A reply repeats texts of its request, which may hold bytes that are no UTF-8.
            if (format::makeWellFormedUtf8(*reply)) {
                BOOST_LOG_TRIVIAL(warning)
                    << "nmh: bytes that are no UTF-8 in the reply are sent as U+FFFD";
            }
            cutter.writeFrames(
                reply, [&nmh, &reply](std::string_view text) { nmh.sendText(text, reply->mode); });
            store.removeCatalog(*joined);
            answeredId = joined->id;
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(info) << "nmh: receive message failed, reason: " << e.what();
        } catch (...) {
            // Whatever a library throws must not end the worker thread (and the process).
            BOOST_LOG_TRIVIAL(info) << "nmh: receive message failed, reason: "
                                    << boost::current_exception_diagnostic_information();
        }
    }
}

} // namespace orvalen::plugin::module
