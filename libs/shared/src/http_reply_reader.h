#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class QIODevice;

namespace orvalen::plugin::network::detail {

/// Reads one HTTP/1.x reply from a device as its bytes arrive, never holding more than its
/// bounds: a line of the head at most `kLineLimit` bytes, the head (status line, headers,
/// interim replies and trailers) at most `kHeadLimit`, the body at most `bodyLimit`, whether
/// the body comes with a Content-Length, in chunks or up to the close. The body is read from
/// the device straight into the answer. Bytes after the end of the reply are left unread.
/// Raises `exception::NetworkError` for a reply that is malformed, passes a bound or uses a
/// coding it cannot undo.
class HttpReplyReader final
{
public:
    static constexpr std::size_t kLineLimit = 8192;
    static constexpr std::size_t kHeadLimit = 65536;

    explicit HttpReplyReader(std::size_t bodyLimit);

    /// Reads what `device` holds of the head; true once the final head (not an interim 1xx
    /// reply) is complete. Stops there, so that the status can be looked at before any byte of
    /// the body is read.
    bool readHead(QIODevice &device);

    /// Reads what `device` holds of the body, once the head is complete; true once the reply
    /// is complete. A body that runs to the close is complete only at `endOfInput`.
    bool readBody(QIODevice &device);

    /// The connection has ended with everything it brought read: completes a body that runs
    /// to the close, and raises for a reply cut short.
    void endOfInput();

    bool headComplete() const { return stage_ > Stage::Headers; }

    bool complete() const { return stage_ == Stage::Complete; }

    /// The status of the final head; 0 until it is complete.
    int status() const { return headComplete() ? status_ : 0; }

    /// The body read so far, all of it once the reply is complete.
    std::string takeBody() { return std::move(body_); }

private:
    enum class Stage {
        StatusLine,
        Headers,
        Framing,
        FixedBody,
        BodyToClose,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        Complete
    };

    // A line of the head, chunk sizes or trailers without its line ending; false while the
    // device holds no whole line yet. Lines of the head and trailers count against its limit;
    // the lines around chunks are bounded by the body's limit, as each chunk brings a byte.
    bool readLine(QIODevice &device, QByteArray &line);
    void takeStatusLine(const QByteArray &line);
    void takeHeaderLine(const QByteArray &line);
    void takeHeader();
    void endHead();
    void chooseFraming();
    void takeChunkSize(const QByteArray &line);
    // Reads up to `wanted` bytes of the body; how many came.
    std::size_t readBodyBytes(QIODevice &device, std::size_t wanted);
    [[noreturn]] void tooLarge() const;

    const std::size_t bodyLimit_;
    Stage stage_ = Stage::StatusLine;
    int status_ = 0;
    std::size_t headBytes_ = 0;
    // The header being read: a folded line continues it.
    QByteArray headerName_;
    QByteArray headerValue_;
    std::optional<std::uint64_t> length_;
    QByteArray transferCoding_;
    QByteArray contentCoding_;
    // Bytes of the body, or of the current chunk, still to come.
    std::uint64_t remaining_ = 0;
    std::string body_;
};

} // namespace orvalen::plugin::network::detail
