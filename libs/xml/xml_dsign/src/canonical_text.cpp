/*
 * Keeps a growing byte text in separately mapped pieces of 1 MiB and serves it to readers through
 * stream buffers. The writer copies bytes into the last piece, then raises the published count
 * under the lock and wakes a waiting follower. The follower reads up to that count and leaves the
 * pieces in place, while the drain and a releasing read unmap them as they go. Those two use the
 * plain size without the lock, so they may run only after the writer has closed the text.
 */
#include "canonical_text.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace orvalen::plugin::xml::internal {

/// One piece, mapped on its own so that letting it go returns its pages to the system at
/// once (freed heap blocks would stay with the process).
struct CanonicalText::Piece
{
    Piece()
    {
        void *mapped =
            ::mmap(nullptr, kPieceSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED, not as null. Throwing here means the destructor
        // never runs on an address that was not mapped.
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data = static_cast<char *>(mapped);
    }

    ~Piece() { ::munmap(data, kPieceSize); }

    Piece(const Piece &) = delete;
    Piece &operator=(const Piece &) = delete;

    char *data = nullptr;
};

class CanonicalText::Follower final : public std::streambuf
{
public:
    explicit Follower(const CanonicalText &text)
        : text_(text)
    {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        // Blocks until there is a byte at next_ or the text is closed, so a count no greater than
        // next_ can only mean the end.
        const std::size_t available = text_.published(next_);
        if (available <= next_) {
            return traits_type::eof();
        }
        const std::size_t offset = next_ % kPieceSize;
        // An area stops at the piece's end or at the published count. With next_ at 1,048,000 and
        // 1,050,000 bytes published, it is 576 bytes long, and the next one starts at offset 0 of
        // the second piece.
        const std::size_t count = std::min(kPieceSize - offset, available - next_);
        char *begin = text_.pieceAt(next_).data + offset;
        setg(begin, begin, begin + count);
        next_ += count;
        return traits_type::to_int_type(*gptr());
    }

private:
    const CanonicalText &text_;
    std::size_t next_ = 0; ///< where the bytes after the current area start
};

class CanonicalText::Drain final : public std::streambuf
{
public:
    explicit Drain(CanonicalText &text)
        : text_(text)
    {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        // next_ is already past the area just read, hence the minus one: at 1,048,576 the piece to
        // let go is number 0.
        if (next_ != 0) {
            // The previous area was a whole piece or the text's end: it is read.
            text_.release((next_ - 1) / kPieceSize);
        }
        if (next_ >= text_.size_) {
            // The area pointed into the piece just unmapped, so the pointers must not stay.
            setg(nullptr, nullptr, nullptr);
            return traits_type::eof();
        }
        const std::size_t count = std::min(kPieceSize, text_.size_ - next_);
        char *begin = text_.pieceAt(next_).data;
        setg(begin, begin, begin + count);
        next_ += count;
        return traits_type::to_int_type(*gptr());
    }

private:
    CanonicalText &text_;
    std::size_t next_ = 0;
};

CanonicalText::CanonicalText() = default;

CanonicalText::~CanonicalText() = default;

void CanonicalText::append(const char *data, std::size_t size)
{
    while (size > 0) {
        const std::size_t offset = size_ % kPieceSize;
        if (offset == 0 && size_ / kPieceSize == pieces_.size()) {
            // Mapped before the lock is taken, so a follower is not held up by the system call.
            // Only the change to the vector needs the lock.
            auto piece = std::make_unique<Piece>();
            const std::lock_guard<std::mutex> lock(mutex_);
            pieces_.push_back(std::move(piece));
        }
        const std::size_t count = std::min(size, kPieceSize - offset);
        std::memcpy(pieces_.back()->data + offset, data, count);
        size_ += count;
        data += count;
        size -= count;
    }
    {
        // Published after the copying: a follower that sees the new count under this lock also
        // sees the bytes it covers.
        const std::lock_guard<std::mutex> lock(mutex_);
        published_ = size_;
    }
    appended_.notify_all();
}

void CanonicalText::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    appended_.notify_all();
}

std::size_t CanonicalText::size() const
{
    return size_;
}

std::unique_ptr<std::streambuf> CanonicalText::follower()
{
    return std::make_unique<Follower>(*this);
}

std::unique_ptr<std::streambuf> CanonicalText::drain()
{
    return std::make_unique<Drain>(*this);
}

void CanonicalText::read(std::size_t begin,
                         std::size_t end,
                         const std::function<void(const char *, std::size_t)> &consume,
                         bool release)
{
    end = std::min(end, size_);
    while (begin < end) {
        const std::size_t offset = begin % kPieceSize;
        const std::size_t count = std::min(kPieceSize - offset, end - begin);
        consume(pieceAt(begin).data + offset, count);
        begin += count;
        // A piece read only in part stays, unless the text ends there. One entered in its middle
        // goes as well, with the bytes before `begin`.
        if (release && (begin % kPieceSize == 0 || begin == size_)) {
            this->release((begin - 1) / kPieceSize);
        }
    }
}

std::size_t CanonicalText::published(std::size_t from) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    appended_.wait(lock, [&] { return published_ > from || closed_; });
    return published_;
}

const CanonicalText::Piece &CanonicalText::pieceAt(std::size_t position) const
{
    // The writer's push_back may move the vector's slots, so the lookup is locked. The piece
    // itself does not move, and the reference outlives the lock.
    const std::lock_guard<std::mutex> lock(mutex_);
    return *pieces_[position / kPieceSize];
}

void CanonicalText::release(std::size_t index)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // The slot stays, empty, so the later pieces keep their indexes.
    pieces_[index].reset();
}

} // namespace orvalen::plugin::xml::internal
