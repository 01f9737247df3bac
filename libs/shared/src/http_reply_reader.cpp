/*
 * Parses one HTTP/1.x reply as a state machine whose stage outlives each call: a call that runs
 * out of bytes returns false, and the next one resumes where it stopped. readHead comes first and
 * collects the status and the headers that describe the body; readBody then chooses the framing
 * from them and moves the bytes into one string. endOfInput settles a body that only the close can
 * end. The order of the Stage values matters, since several checks compare them with <= or >.
 */
#include "shared/src/http_reply_reader.h"

#include "shared/log_field.h"
#include "shared/network_error.h"

#include <QIODevice>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <limits>

namespace orvalen::plugin::network::detail {

namespace {

// How much of a text from the server a message quotes.
constexpr std::size_t kQuoteLimit = 64;

[[noreturn]] void malformed(const std::string &what)
{
    BOOST_THROW_EXCEPTION(exception::NetworkError("malformed HTTP reply: " + what));
}

std::string quoted(const QByteArray &text)
{
    return log_field::quoted(log_field::loggable(text.toStdString(), kQuoteLimit));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A header name is a token: no spaces, controls or separators.
bool isTokenCharacter(char c)
{
    static const QByteArray separators("()<>@,;:\\\"/[]?={} \t");
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && !separators.contains(c);
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Strips spaces and tabs only. QByteArray::trimmed would also drop a stray carriage return, which
// here stays in the text and makes a length fail to parse.
QByteArray trimmedSpaces(const QByteArray &text)
{
    int begin = 0;
    int end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

// A decimal length; false when the text is not one or does not fit.
bool parseLength(const QByteArray &text, std::uint64_t &length)
{
    if (text.isEmpty()) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly the 64-bit maximum and passes, while 6 lowers the
        // quotient to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    length = value;
    return true;
}

int hexDigit(char c)
{
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

HttpReplyReader::HttpReplyReader(std::size_t bodyLimit)
    : bodyLimit_(bodyLimit)
{}

bool HttpReplyReader::readHead(QIODevice &device)
{
    QByteArray line;
    // The blank line after an interim reply sets the stage back to StatusLine, so the same loop
    // goes on into the next head; only a final head moves past Headers and ends it.
    while (stage_ <= Stage::Headers && readLine(device, line)) {
        if (stage_ == Stage::StatusLine) {
            takeStatusLine(line);
        } else {
            takeHeaderLine(line);
        }
    }
    return headComplete();
}

bool HttpReplyReader::readBody(QIODevice &device)
{
    // The framing is chosen here and not at the end of the head, so a caller can act on the status
    // first: HttpExchange reports a 404 as such even if its body has an unsupported coding.
    if (stage_ == Stage::Framing) {
        chooseFraming();
    }
    QByteArray line;
    for (;;) {
        switch (stage_) {
        case Stage::StatusLine:
        case Stage::Headers:
        case Stage::Framing:
            return false;
        case Stage::FixedBody:
        case Stage::ChunkData: {
            // The cast loses nothing: chooseFraming and takeChunkSize let remaining_ through only
            // within bodyLimit_, itself a size_t.
            const std::size_t wanted = static_cast<std::size_t>(remaining_);
            remaining_ -= readBodyBytes(device, wanted);
            // With Content-Length 0 nothing remains from the start, so the reply completes without
            // waiting for a byte.
            if (remaining_ > 0) {
                return false;
            }
            stage_ = stage_ == Stage::FixedBody ? Stage::Complete : Stage::ChunkEnd;
            break;
        }
        case Stage::BodyToClose: {
            const qint64 available = device.bytesAvailable();
            if (available <= 0) {
                return false;
            }
            // The subtraction cannot wrap, as the body never grows past the limit. The check
            // precedes the read, so an excess is refused before it is stored.
            if (static_cast<quint64>(available) > bodyLimit_ - body_.size()) {
                tooLarge();
            }
            // A read that yields nothing must leave the loop, or it would spin on the same stage.
            if (readBodyBytes(device, static_cast<std::size_t>(available)) == 0) {
                return false;
            }
            break;
        }
        case Stage::ChunkSize:
            if (!readLine(device, line)) {
                return false;
            }
            takeChunkSize(line);
            break;
        case Stage::ChunkEnd:
            if (!readLine(device, line)) {
                return false;
            }
            // After a chunk's data only its line ending may follow.
            if (!line.isEmpty()) {
                malformed("a chunk is longer than its size");
            }
            stage_ = Stage::ChunkSize;
            break;
        case Stage::Trailers:
            if (!readLine(device, line)) {
                return false;
            }
            // Trailer lines are read and dropped; the empty one ends the reply.
            if (line.isEmpty()) {
                stage_ = Stage::Complete;
            }
            break;
        case Stage::Complete:
            return true;
        }
    }
}

void HttpReplyReader::endOfInput()
{
    if (stage_ == Stage::BodyToClose) {
        stage_ = Stage::Complete;
    }
    if (stage_ != Stage::Complete) {
        BOOST_THROW_EXCEPTION(
            exception::NetworkError("the connection closed before the reply was complete"));
    }
}

bool HttpReplyReader::readLine(QIODevice &device, QByteArray &line)
{
    if (!device.canReadLine()) {
        // A line that cannot end within its limit would hold the device's buffer forever.
        if (device.bytesAvailable() > static_cast<qint64>(kLineLimit)) {
            malformed("a line is longer than " + std::to_string(kLineLimit) + " bytes");
        }
        return false;
    }
    // The extra byte is room for the newline: 8192 bytes and a newline pass, while a longer line
    // comes back without its newline and is refused below.
    line = device.readLine(static_cast<qint64>(kLineLimit) + 1);
    if (!line.endsWith('\n')) {
        malformed("a line is longer than " + std::to_string(kLineLimit) + " bytes");
    }
    const bool ofTheHead = stage_ <= Stage::Headers || stage_ == Stage::Trailers;
    // The count is not reset between interim replies, so a run of them shares one limit with the
    // final head and the trailers.
    headBytes_ += ofTheHead ? static_cast<std::size_t>(line.size()) : 0;
    if (headBytes_ > kHeadLimit) {
        malformed("the head is longer than " + std::to_string(kHeadLimit) + " bytes");
    }
    // A bare newline is accepted as a line ending too.
    line.chop(line.endsWith("\r\n") ? 2 : 1);
    return true;
}

void HttpReplyReader::takeStatusLine(const QByteArray &line)
{
    // "HTTP/1.x NNN reason", the reason phrase being optional.
    const bool wellFormed = line.size() >= 12 && line.startsWith("HTTP/1.") && isDigit(line[7])
                            && line[8] == ' ' && isDigit(line[9]) && isDigit(line[10])
                            && isDigit(line[11]) && (line.size() == 12 || line[12] == ' ');
    // "HTTP/1.1 200" is the shortest form, 12 characters with the code at 9 to 11. The size test
    // comes first because the indexing relies on it.
    if (!wellFormed) {
        malformed("the status line " + quoted(line) + " is not HTTP/1.x");
    }
    status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status_ < 100) {
        malformed("the status " + std::to_string(status_) + " is out of range");
    }
    // Must be refused here: endHead would take 101 for an interim reply and wait for another
    // status line.
    if (status_ == 101) {
        malformed("the server switched protocols");
    }
    stage_ = Stage::Headers;
}

void HttpReplyReader::takeHeaderLine(const QByteArray &line)
{
    // A header is held until the next line shows that it is not folded, so the blank line has to
    // flush the last one before the head ends.
    if (line.isEmpty()) {
        takeHeader();
        endHead();
        return;
    }
    if (isSpace(line[0])) {
        // A folded line continues the header before it.
        if (headerName_.isEmpty()) {
            malformed("the head starts with a folded line");
        }
        headerValue_ = trimmedSpaces(headerValue_ + ' ' + trimmedSpaces(line));
        return;
    }
    takeHeader();
    const int colon = line.indexOf(':');
    // Refuses a missing colon, an empty name and a space before the colon, as in "Name : x".
    if (colon <= 0 || !std::all_of(line.begin(), line.begin() + colon, isTokenCharacter)) {
        malformed("the header line " + quoted(line) + " has no name");
    }
    headerName_ = line.left(colon).toLower();
    headerValue_ = trimmedSpaces(line.mid(colon + 1));
}

void HttpReplyReader::takeHeader()
{
    if (headerName_.isEmpty()) {
        return;
    }
    if (headerName_ == "content-length") {
        std::uint64_t length = 0;
        // A repeated length is accepted if equal: 10 and 10 pass, 10 and 12 do not, nor does "10,
        // 10" in one header.
        if (!parseLength(headerValue_, length) || (length_ && length != *length_)) {
            malformed("the Content-Length " + quoted(headerValue_) + " is not one length");
        }
        length_ = length;
    } else if (headerName_ == "transfer-encoding") {
        // Repeated headers join into one comma-separated list, in order of arrival.
        transferCoding_ += (transferCoding_.isEmpty() ? "" : ",") + headerValue_;
    } else if (headerName_ == "content-encoding") {
        contentCoding_ += (contentCoding_.isEmpty() ? "" : ",") + headerValue_;
    }
    headerName_.clear();
    headerValue_.clear();
}

void HttpReplyReader::endHead()
{
    if (status_ >= 200) {
        stage_ = Stage::Framing;
        return;
    }
    // An interim reply (100 Continue, 103 Early Hints): the final one follows.
    status_ = 0;
    // What an interim head declared must not frame the final reply.
    length_.reset();
    transferCoding_.clear();
    contentCoding_.clear();
    stage_ = Stage::StatusLine;
}

void HttpReplyReader::chooseFraming()
{
    for (const QByteArray &coding : contentCoding_.split(',')) {
        const QByteArray name = trimmedSpaces(coding).toLower();
        if (!name.isEmpty() && name != "identity") {
            BOOST_THROW_EXCEPTION(
                exception::NetworkError("unsupported content coding " + quoted(name)));
        }
    }
    // These statuses carry no body, even when the head gives a length.
    if (status_ == 204 || status_ == 304) {
        stage_ = Stage::Complete;
        return;
    }
    if (!transferCoding_.isEmpty()) {
        // Chunked is the only transfer coding this client undoes, and it must come last.
        if (trimmedSpaces(transferCoding_).toLower() != "chunked") {
            BOOST_THROW_EXCEPTION(
                exception::NetworkError("unsupported transfer coding " + quoted(transferCoding_)));
        }
        stage_ = Stage::ChunkSize;
        return;
    }
    if (length_) {
        // Checked before the reserve, so a declared length cannot allocate more than the limit.
        if (*length_ > bodyLimit_) {
            tooLarge();
        }
        body_.reserve(static_cast<std::size_t>(*length_));
        remaining_ = *length_;
        stage_ = Stage::FixedBody;
        return;
    }
    stage_ = Stage::BodyToClose;
}

void HttpReplyReader::takeChunkSize(const QByteArray &line)
{
    // "SIZE[;extensions]", the size in hexadecimal.
    const int end = line.indexOf(';');
    const QByteArray digits = trimmedSpaces(end < 0 ? line : line.left(end));
    if (digits.isEmpty()) {
        malformed("the chunk size " + quoted(line) + " is not hexadecimal");
    }
    std::uint64_t size = 0;
    for (const char c : digits) {
        const int digit = hexDigit(c);
        if (digit < 0) {
            malformed("the chunk size " + quoted(line) + " is not hexadecimal");
        }
        // Keeps the multiplication within the space left. With 1000 bytes free the bound is 62:
        // "3e8" reaches 62, then 1000, and passes; "3f0" reaches 63 and stops here; "3e9" gives
        // 1001 and is caught after the loop.
        if (size > (bodyLimit_ - body_.size()) / 16) {
            tooLarge();
        }
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (size > bodyLimit_ - body_.size()) {
        tooLarge();
    }
    remaining_ = size;
    // A chunk of size zero ends the body.
    stage_ = size == 0 ? Stage::Trailers : Stage::ChunkData;
}

std::size_t HttpReplyReader::readBodyBytes(QIODevice &device, std::size_t wanted)
{
    const qint64 available = device.bytesAvailable();
    if (available <= 0 || wanted == 0) {
        return 0;
    }
    // Taking no more than wanted leaves bytes beyond the chunk or reply in the device.
    const std::size_t piece = std::min(wanted, static_cast<std::size_t>(available));
    const std::size_t before = body_.size();
    body_.resize(before + piece);
    const qint64 read = device.read(&body_[before], static_cast<qint64>(piece));
    const std::size_t taken = read > 0 ? static_cast<std::size_t>(read) : 0;
    // Cuts the string back to what really came, also after a failed read.
    body_.resize(before + taken);
    return taken;
}

void HttpReplyReader::tooLarge() const
{
    BOOST_THROW_EXCEPTION(exception::NetworkError("the reply is larger than "
                                                  + std::to_string(bodyLimit_) + " bytes"));
}

} // namespace orvalen::plugin::network::detail
