/*
 * Runs one session with a native-messaging host, from the command line to the exit code. The
 * arguments become settings, the request files are loaded, the host is started and its start-up
 * frames are read; then come the requests from files, the generated echo, the document and the
 * lines of standard input, in that order. Each of these goes through one exchange function, which
 * sends frames, waits for the answer, prints it and adds to a shared running time. A false result
 * means that the host's output ended and skips the stages that remain, while other failures are
 * thrown and turned into the client's own exit code in one place.
 */
#include "client_command.h"

#include "nmh_client/request_chunks.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

#include <sys/stat.h>

namespace orvalen::plugin::client {

namespace {

/// Where a --document-request's data takes the document's record.
constexpr char documentMarker[] = "@document@";

using Clock = std::chrono::steady_clock;

/// What a browser passes to a host it starts: the calling extension's origin.
const char *const defaultOrigin = "chrome-extension://nmh-client/";

// Reads a decimal number that fills the whole text; nullopt for an empty text, any other
// character, or a value beyond 64 bits.
std::optional<std::uint64_t> parseCount(const std::string &text)
{
    // strtoull alone would skip leading blanks, take a sign (turning "-1" into a huge number) and
    // stop quietly at the "k" of "10k", so everything but digits is turned away first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    // strtoull tells overflow from a genuine maximum value only through errno, and it does not
    // clear an earlier error itself.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

/// A JSON string literal, for the summary lines.
std::string quoted(const std::string &text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The size is passed along so that a zero byte inside the text is escaped rather than ending
    // it.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Parses the JSON and writes it again with two spaces per level. The input has to be valid JSON,
// as the parse result is not looked at; the caller passes what `to_json` has just made.
std::string pretty(const std::string &json)
{
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

/// Data of an echo request: printable ASCII that needs no JSON escape.
std::string echoData(std::uint64_t bytes)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string data(static_cast<std::size_t>(bytes), 'a');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The array's size counts its closing zero byte, hence the - 1: 36 characters repeat, so
        // byte 35 is '9' and byte 36 is 'a' again. A fixed pattern makes lost or shifted bytes
        // show up in the comparison.
        data[i] = alphabet[i % (sizeof alphabet - 1)];
    }
    return data;
}

/// Throws naming `path` unless it is a regular file, so that a folder or a FIFO given as a
/// request is refused rather than read as an empty request or waited on.
void requireRegularFile(const std::string &path)
{
    struct stat status
    {};

    // stat follows symbolic links, so a link to a regular file is accepted. It does not open the
    // file, so a FIFO cannot block here.
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw std::runtime_error("cannot read " + path + ": not a regular file");
    }
}

// Milliseconds with their fraction, on the steady clock, so that a change of the system time
// cannot distort them.
double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

ClientCommand::ClientCommand(std::ostream &out, std::ostream &err, std::istream &in)
    : out_(out)
    , err_(err)
    , in_(in)
{}

void ClientCommand::usage(std::ostream &stream) const
{
    stream << "Usage: nmh-client [options] [REQUEST.json ...] [-] [-- HOST-ARGUMENTS ...]\n"
              "Starts a native-messaging host, prints its start-up frames, sends each request\n"
              "(one JSON message per file), prints each reply as one line of JSON, closes the\n"
              "host's input and exits with the host's exit code (2 when the client fails).\n"
              "With \"-\", further requests are read from standard input, one JSON message per\n"
              "line, each sent once the reply before it has been printed.\n"
              "Without host arguments the host gets the origin \""
           << defaultOrigin
           << "\".\n\n"
              "  --host PATH          the host program (default: plugin beside nmh-client)\n"
              "  --no-startup         expect no start-up frames\n"
              "  --passthrough        expect every frame sent back unchanged (implies\n"
              "                       --no-startup)\n"
              "  --echo-bytes N       send a system/echo request with N bytes of data\n"
              "  --document-bytes N   send a chunked system/echo request carrying one\n"
              "                       document of N bytes\n"
              "  --document-file PATH send the file's bytes as that chunked document\n"
              "  --document-request REQUEST.json\n"
              "                       put the chunked document into this request instead of\n"
              "                       system/echo: its data holds \"@document@\" once, where\n"
              "                       the document's record goes\n"
              "  --summary            print one short line per reply instead of its JSON\n"
              "  --pretty             print replies as indented JSON\n"
              "  --time               print the time of the exchanges (requestMs), of the whole\n"
              "                       run (totalMs) and the host's peak resident size as a\n"
              "                       line \"nmh-client: time {...}\" on standard error\n"
              "  --timeout SECONDS    longest wait for one reply (default 60)\n"
              "  --help, -h           this text\n"
              "Exit codes: the host's own, 0 for --help, 2 when the client fails (a wrong\n"
              "command line, a request file it cannot read, a broken reply, a timeout).\n";
}

// Fills `settings` from left to right, a later option replacing an earlier one of the same kind.
// False means that the run must not start: either an error, already written to `err_`, or help,
// which sets `settings.help` so that the caller can tell the two apart.
bool ClientCommand::parse(const std::vector<std::string> &arguments, Settings &settings)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // Takes the argument after the option and moves the loop's index past it, so the loop does
        // not read it again as an option. `argument` still refers to the option itself, which
        // keeps the messages naming the right one. The value is taken whatever it looks like, even
        // with a leading dash.
        const auto value = [&]() -> const std::string * {
            if (i + 1 >= arguments.size()) {
                err_ << "nmh-client: " << argument << " needs a value\n";
                return nullptr;
            }
            return &arguments[++i];
        };
        // Combines `value` and `parseCount`, reporting either failure, so callers only have to
        // return false.
        const auto count = [&](std::optional<std::uint64_t> &target) {
            const std::string *text = value();
            if (!text) {
                return false;
            }
            target = parseCount(*text);
            if (!target) {
                err_ << "nmh-client: " << argument << " needs a number, not \"" << *text << "\"\n";
            }
            return target.has_value();
        };
        if (argument == "--") {
            // Everything after "--" belongs to the host, even words that are options of this
            // program, so parsing ends here.
            settings.hostArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                          arguments.end());
            // Kept apart from the list itself because "--" with nothing after it is a choice too:
            // the host then gets no arguments, not even the default origin.
            settings.hostArgumentsGiven = true;
            break;
        }
        if (argument == "--host") {
            const std::string *text = value();
            if (!text) {
                return false;
            }
            settings.host = *text;
        } else if (argument == "--no-startup") {
            settings.startup = false;
        } else if (argument == "--passthrough") {
            settings.passthrough = true;
            // A program that merely returns its input sends no frames of its own, so waiting for
            // start-up frames would run into the timeout.
            settings.startup = false;
        } else if (argument == "--echo-bytes") {
            if (!count(settings.echoBytes)) {
                return false;
            }
        } else if (argument == "--document-bytes") {
            if (!count(settings.documentBytes)) {
                return false;
            }
            // Zero is refused here but allowed for --echo-bytes, where an empty data field is
            // still a valid request.
            if (*settings.documentBytes == 0) {
                err_ << "nmh-client: a document needs at least one byte\n";
                return false;
            }
        } else if (argument == "--document-file" || argument == "--document-request") {
            const std::string *text = value();
            if (!text) {
                return false;
            }
            (argument == "--document-file" ? settings.documentFile : settings.documentRequest) =
                *text;
        } else if (argument == "--timeout") {
            std::optional<std::uint64_t> seconds;
            if (!count(seconds)) {
                return false;
            }
            // Given in seconds, kept in milliseconds: 3 becomes 3000.
            settings.timeout = std::chrono::milliseconds(*seconds * 1000);
        } else if (argument == "--time") {
            settings.time = true;
        } else if (argument == "--summary") {
            settings.summary = true;
        } else if (argument == "--pretty") {
            settings.pretty = true;
        } else if (argument == "--help" || argument == "-h") {
            usage(out_);
            settings.help = true;
            return false;
        } else if (argument == "-") {
            // A lone dash has to be matched before the check for unknown options, and is only
            // noted: standard input is read after all other requests, wherever the dash stands.
            settings.requestsFromInput = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            // A request file whose name starts with a dash is given as ./-name.json.
            err_ << "nmh-client: unknown option " << argument << "\n";
            usage(err_);
            return false;
        } else {
            settings.requestFiles.push_back(argument);
        }
    }
    return true;
}

// Writes one reply in the chosen form; the summary wins when --pretty is given as well. It shows
// the size of the result instead of its content, and `frames` tells how many frames the reply
// took.
void ClientCommand::printMessage(const format::Message &message, std::size_t frames)
{
    if (settings_.summary) {
        out_ << "{\"id\":" << quoted(message.id) << ",\"module\":" << quoted(message.module.type)
             << ",\"method\":" << quoted(message.method.type)
             << ",\"code\":" << quoted(message.code) << ",\"error\":" << quoted(message.error)
             << ",\"resultBytes\":" << message.method.result.size() << ",\"frames\":" << frames
             << "}\n";
    } else if (settings_.pretty) {
        out_ << pretty(format::to_json(message)) << "\n";
    } else {
        out_ << format::to_json(message) << "\n";
    }
    // Whoever drives this program through a pipe waits for a reply before sending the next line,
    // so the reply must not stay in the buffer.
    out_.flush();
}

void ClientCommand::printReply(const Reply &reply)
{
    printMessage(reply.message, reply.frames);
}

// Reads and prints the frames a host sends unasked. They have to be consumed before the first
// request, or `exchange` would take them for its reply. False when the output ends too early.
bool ClientCommand::readStartup(HostProcess &host)
{
    static const char *const expected[] = {"style", "handshake", "style"};
    for (const char *method : expected) {
        auto reply = host.readReply(settings_.timeout);
        if (!reply) {
            err_ << "nmh-client: the host's output ended during its start-up frames\n";
            return false;
        }
        // A different method is reported without ending the run; the frame is still printed and
        // counted as the expected one.
        if (reply->message.method.type != method) {
            err_ << "nmh-client: start-up frame is \"" << reply->message.method.type
                 << "\", expected \"" << method << "\"\n";
        }
        printReply(*reply);
    }
    return true;
}

std::vector<std::string> ClientCommand::frameTexts(const std::vector<format::Message> &messages)
{
    std::vector<std::string> texts;
    texts.reserve(messages.size());
    for (const auto &message : messages) {
        texts.push_back(format::to_json(message));
    }
    return texts;
}

// Sends the frames of one request and handles its answer. False only when the host's output ended;
// a changed echo is thrown, as are timeouts and broken frames. `expectedResult` may be null, which
// skips the comparison of the result, and it is not used in passthrough mode. The timeout applies
// afresh to each send and each read, not to the exchange as a whole.
bool ClientCommand::exchange(HostProcess &host,
                             const std::vector<std::string> &frames,
                             const std::string *expectedResult)
{
    // Only the exchange itself is timed: the frames are made before, and printing after.
    const auto started = Clock::now();
    // Each frame is read back before the next one is sent, so a long request cannot fill both
    // pipes while neither side reads. The comparison is byte for byte on the frame's text, without
    // parsing it as a message.
    if (settings_.passthrough) {
        std::size_t bytes = 0;
        for (const auto &text : frames) {
            host.sendFrame(text, settings_.timeout);
            const auto echoed = host.readFrame(settings_.timeout);
            if (!echoed) {
                // The time is added on this way out too, so --time also covers an exchange that
                // was cut short.
                exchangeTime_ += Clock::now() - started;
                return false;
            }
            if (*echoed != text) {
                throw std::runtime_error("a frame came back changed");
            }
            bytes += echoed->size();
        }
        exchangeTime_ += Clock::now() - started;
        out_ << "{\"echoedFrames\":" << frames.size() << ",\"echoedBytes\":" << bytes << "}\n";
        return true;
    }
    // All chunks of the request go out before anything is read, since they are answered by one
    // reply.
    for (const auto &text : frames) {
        host.sendFrame(text, settings_.timeout);
    }
    const auto reply = host.readReply(settings_.timeout);
    exchangeTime_ += Clock::now() - started;
    if (!reply) {
        out_ << "{\"noReply\":\"the host's output ended\"}\n";
        return false;
    }
    printReply(*reply);
    // An empty code counts as success just like "0".
    const bool answered = reply->message.code == "0" || reply->message.code.empty();
    // An error code is reported but does not end the session: the host did answer, so the next
    // request can follow. The result is compared only for a successful reply, as an error would
    // not carry the echoed data.
    if (!answered) {
        err_ << "nmh-client: reply " << reply->message.id << " has code " << reply->message.code
             << "\n";
    } else if (expectedResult && reply->message.method.result != *expectedResult) {
        throw std::runtime_error("the echo came back changed ("
                                 + std::to_string(reply->message.method.result.size()) + " of "
                                 + std::to_string(expectedResult->size()) + " bytes)");
    }
    return true;
}

// Builds one large document request, from generated bytes or a file, and sends it as numbered
// chunks. The request around the document is system/echo unless --document-request names another.
bool ClientCommand::exchangeDocument(HostProcess &host)
{
    DocumentRequest::Settings settings;
    settings.documentBytes = settings_.documentBytes.value_or(0);
    settings.sourceFile = settings_.documentFile;
    // The id names the size or the source: "document-500" for 500 generated bytes, "document-file"
    // for a file.
    const std::string id =
        "document-"
        + (settings.sourceFile.empty() ? std::to_string(settings.documentBytes) : "file");
    settings.request = makeRequest("system", "echo", id);
    if (!settings_.documentRequest.empty()) {
        requireRegularFile(settings_.documentRequest);
        std::ifstream in(settings_.documentRequest, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot read " + settings_.documentRequest);
        }
        format::from_stream(in, settings.request);
        const std::string data = settings.request.method.data;
        // Splits the data around the marker so that the document's record can take its place:
        // "[@document@]" gives the prefix "[" and the suffix "]". Without a marker there is no
        // place for the document, so the request is refused.
        const auto marker = data.find(documentMarker);
        if (marker == std::string::npos) {
            throw std::runtime_error(settings_.documentRequest + ": no " + documentMarker
                                     + " in its data");
        }
        settings.prefix = data.substr(0, marker);
        settings.suffix = data.substr(marker + std::strlen(documentMarker));
    }
    const DocumentRequest document(std::move(settings));
    // Every chunk is turned into text up front, which keeps that work out of the measured time at
    // the price of holding the whole document in memory.
    std::vector<std::string> frames;
    frames.reserve(document.count());
    // Chunks are numbered from 1 up to and including `count()`.
    for (std::size_t number = 1; number <= document.count(); ++number) {
        frames.push_back(format::to_json(document.chunk(number)));
    }
    // No expected result is passed, so the reply is printed but its content is not compared.
    return exchange(host, frames, nullptr);
}

// Handles standard input line by line, and reads the next line only after the reply to the
// previous one, so another program can hold a dialogue through this one. False when the host's
// output ended.
bool ClientCommand::exchangeInput(HostProcess &host)
{
    std::size_t number = 0;
    for (std::string line; std::getline(in_, line);) {
        ++number;
        // Blank lines are skipped but still counted, so the number in an error message matches the
        // input. The carriage return is in the list for lines that end in CR LF.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        format::Message request;
        // Only parsing is wrapped, so that a bad line is reported with its number while errors of
        // the exchange keep their own text.
        try {
            request = format::from_json<format::Message>(line);
        } catch (const std::exception &error) {
            throw std::runtime_error("standard input, line " + std::to_string(number) + ": "
                                     + error.what());
        }
        if (!exchange(host, frameTexts(splitRequest(request)), nullptr)) {
            return false;
        }
    }
    return true;
}

// The entry point: returns the host's exit code, 0 after help, or `clientFailure` when the client
// itself fails. The stages below depend on their order, because the start-up frames precede every
// reply and the host's input can be closed only after the last request.
int ClientCommand::run(const std::vector<std::string> &arguments, const std::string &defaultHost)
{
    Settings settings;
    settings.host = defaultHost;
    if (!parse(arguments, settings)) {
        return settings.help ? 0 : clientFailure;
    }
    if (!settings.hostArgumentsGiven) {
        settings.hostArguments = {defaultOrigin};
    }
    // The other methods read the member, so it is set before any of them runs, and only once
    // parsing has succeeded.
    settings_ = settings;

    const auto started = Clock::now();
    // Declared outside the try block but created inside it, so that files are checked before the
    // process starts. On each way out its destructor ends a host that still runs.
    std::optional<HostProcess> host;
    try {
        // Request files are read first, so that a bad one never starts the host.
        std::vector<format::Message> requests;
        for (const auto &file : settings_.requestFiles) {
            requireRegularFile(file);
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                throw std::runtime_error("cannot read " + file);
            }
            // Created in the list and filled through the reference, which stays valid for this
            // round of the loop only, as the next addition may move the elements.
            format::Message &request = requests.emplace_back();
            try {
                format::from_stream(in, request);
            } catch (const std::exception &error) {
                throw std::runtime_error(file + ": " + error.what());
            }
        }

        HostProcess::Options options;
        options.program = settings_.host;
        options.arguments = settings_.hostArguments;
        // The host's log lines go where this program's go.
        options.captureStderr = false;
        host.emplace(std::move(options));

        // A host whose output ended (a one-request run, a failed start) gets no requests.
        bool open = !settings_.startup || readStartup(*host);
        for (const auto &request : requests) {
            if (!open) {
                break;
            }
            open = exchange(*host, frameTexts(splitRequest(request)), nullptr);
        }
        if (open && settings_.echoBytes) {
            const format::Message request =
                makeRequest("system",
                            "echo",
                            "echo-" + std::to_string(*settings_.echoBytes),
                            echoData(*settings_.echoBytes));
            // Kept for the comparison in `exchange`: an echo has to bring back exactly the data
            // that was sent.
            const std::string expected = request.method.data;
            // Sent as a single frame whatever its size, unlike the requests from files, which pass
            // through `splitRequest`.
            open = exchange(*host, frameTexts({request}), &expected);
        }
        if (open && (settings_.documentBytes || !settings_.documentFile.empty())) {
            open = exchangeDocument(*host);
        }
        if (open && settings_.requestsFromInput) {
            open = exchangeInput(*host);
        }
        const double requestMs = std::chrono::duration<double, std::milli>(exchangeTime_).count();
        // Has to be read while the host still runs, since the value is 0 once it has ended;
        // closing its input below is what makes it end.
        const long hwm = host->peakRssNowKiB();

        host->closeInput();
        // Closing the input came first because the host takes it as the sign to finish; otherwise
        // this would wait out the whole timeout and kill it.
        const ExitStatus status = host->wait(settings_.timeout);
        const double totalMs = millisecondsSince(started);
        if (status.timedOut) {
            err_ << "nmh-client: the host did not end in time and was killed\n";
        }
        if (settings_.time) {
            std::ostringstream line;
            // Holds two peak values: `peakRssKiB` comes from the exit status and may include this
            // process's size at the fork, while `hwmKiB` is the host's own, taken before its input
            // was closed.
            line << "{\"host\":" << quoted(settings_.host) << ",\"requestMs\":" << requestMs
                 << ",\"totalMs\":" << totalMs << ",\"peakRssKiB\":" << status.peakRssKiB
                 << ",\"hwmKiB\":" << hwm << ",\"sentBytes\":" << host->bytesSent()
                 << ",\"receivedBytes\":" << host->bytesReceived()
                 << ",\"exitCode\":" << status.shellCode() << "}";
            err_ << "nmh-client: time " << line.str() << "\n";
        }
        // A host ended by a signal gives 128 + its number, so one killed after the timeout
        // (SIGKILL, 9) gives 137.
        return status.shellCode();
    } catch (const std::exception &error) {
        // Failures from every stage end here, with one line on the error stream. The host, if it
        // was started, is killed and reaped as `host` goes out of scope on return.
        err_ << "nmh-client: " << error.what() << "\n";
        return clientFailure;
    }
}

} // namespace orvalen::plugin::client
