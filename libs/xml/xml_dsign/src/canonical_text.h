#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>
#include <vector>

namespace orvalen::plugin::xml::internal {

/// A canonical form on its way from the canonicaliser to the parser, in pieces of memory of
/// its own. One writer appends and then closes it; meanwhile one reader on another thread may
/// follow the writer (`follower`), seeing each byte once it is appended; once it is closed,
/// `drain` reads it from the front and gives every piece back to the system as soon as it has
/// been read, so the whole text never stands beside what is made from it.
class CanonicalText final
{
public:
    CanonicalText();
    ~CanonicalText();

    CanonicalText(const CanonicalText &) = delete;
    CanonicalText &operator=(const CanonicalText &) = delete;

    /// Appends bytes (the writer). Raises std::bad_alloc when no memory is left.
    void append(const char *data, std::size_t size);

    /// No more bytes come (the writer, also when it fails): a follower then reads to the end.
    void close();

    /// How many bytes were appended.
    std::size_t size() const;

    /// A stream buffer over the bytes as they are appended: it waits for the writer, and
    /// ends where the text ends once it is closed. For one reader, on any thread.
    std::unique_ptr<std::streambuf> follower();

    /// A stream buffer over the closed text that lets each piece go once read past. For one
    /// reader, after any follower is done.
    std::unique_ptr<std::streambuf> drain();

    /// Hands the closed text's bytes from `begin` to `end` to `consume`, as many at a time as
    /// one piece holds. With `release`, each piece read to its end goes back to the system
    /// (nothing after `end` in it is read again). After any follower is done.
    void read(std::size_t begin,
              std::size_t end,
              const std::function<void(const char *, std::size_t)> &consume,
              bool release);

    class Follower;
    class Drain;

private:
    struct Piece;

    /// How many bytes the writer has published, once that is more than `from` or the text
    /// is closed.
    std::size_t published(std::size_t from) const;

    /// The piece holding the byte at `position`.
    const Piece &pieceAt(std::size_t position) const;

    void release(std::size_t index);

    static constexpr std::size_t kPieceSize = std::size_t(1) << 20;

    // Only the writer changes the vector and the current piece; the lock covers what it
    // publishes to a follower: the count, the vector's slots and the end.
    mutable std::mutex mutex_;
    mutable std::condition_variable appended_;
    std::vector<std::unique_ptr<Piece>> pieces_;
    std::size_t size_ = 0;
    std::size_t published_ = 0;
    bool closed_ = false;
};

} // namespace orvalen::plugin::xml::internal
