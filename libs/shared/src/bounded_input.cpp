/*
 * Wraps an input stream so that reading past a byte limit fails instead of passing as a normal end
 * of file. The inner buffer fetches pieces from the source and counts its position there. Once a
 * byte beyond the limit is asked for and exists, it throws and stays refused. The limit applies to
 * the position, so seeking back and reading again is allowed.
 */
#include "shared/bounded_input.h"

#include <algorithm>
#include <ios>
#include <streambuf>
#include <vector>

namespace orvalen::plugin {

namespace {

constexpr std::size_t kPiece = 1 << 16;

} // namespace

class BoundedInput::Buffer final : public std::streambuf
{
public:
    Buffer(std::unique_ptr<std::istream> source, std::uint64_t limit)
        : source_(std::move(source))
        , limit_(limit)
        , piece_(kPiece)
    {}

    bool exceeded() const { return exceeded_; }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        if (exceeded_) {
            refuse();
        }
        std::streambuf &from = *source_->rdbuf();
        // A seek may have put the position beyond the limit, where a plain subtraction would wrap
        // around.
        const std::uint64_t left = served_ < limit_ ? limit_ - served_ : 0;
        if (left == 0) {
            // Peeks without consuming: an input of exactly the limit's length ends normally, and
            // one byte more is refused.
            if (traits_type::eq_int_type(from.sgetc(), traits_type::eof())) {
                return traits_type::eof();
            }
            exceeded_ = true;
            refuse();
        }
        const auto wanted =
            static_cast<std::streamsize>(std::min<std::uint64_t>(piece_.size(), left));
        const std::streamsize got = from.sgetn(piece_.data(), wanted);
        if (got <= 0) {
            return traits_type::eof();
        }
        served_ += static_cast<std::uint64_t>(got);
        setg(piece_.data(), piece_.data(), piece_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type offset,
                     std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override
    {
        if (exceeded_ || (which & std::ios_base::in) == 0) {
            return pos_type(off_type(-1));
        }
        // The source stands ahead of the reader by the unread part of the piece: with 65536 served
        // and 10 unread, the reader is at 65526.
        const auto here = static_cast<off_type>(served_) - (egptr() - gptr());
        if (direction == std::ios_base::cur) {
            if (offset == 0) {
                return pos_type(here);
            }
            // Made absolute, because the source would count the offset from its own, later
            // position.
            return seekpos(pos_type(here + offset), which);
        }
        if (direction == std::ios_base::beg) {
            return seekpos(pos_type(offset), which);
        }
        return moveTo(source_->rdbuf()->pubseekoff(offset, direction, std::ios_base::in));
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        if (exceeded_ || (which & std::ios_base::in) == 0) {
            return pos_type(off_type(-1));
        }
        return moveTo(source_->rdbuf()->pubseekpos(position, std::ios_base::in));
    }

private:
    // Where the source stands after a seek of it; the buffered piece is dropped.
    pos_type moveTo(pos_type position)
    {
        // Empties the get area, so that the next read fetches from the new position.
        setg(piece_.data(), piece_.data(), piece_.data());
        if (off_type(position) < 0) {
            return position;
        }
        served_ = static_cast<std::uint64_t>(off_type(position));
        return position;
    }

    [[noreturn]] static void refuse()
    {
        // The formatted and unformatted reads of std::istream catch this and set badbit, so
        // callers tell the limit from other failures through exceeded().
        throw std::ios_base::failure("the input is longer than its limit");
    }

    const std::unique_ptr<std::istream> source_;
    const std::uint64_t limit_;
    std::vector<char> piece_;
    std::uint64_t served_ = 0;
    bool exceeded_ = false;
};

BoundedInput::BoundedInput(std::unique_ptr<std::istream> source, std::uint64_t limit)
    : std::istream(nullptr)
    , buffer_(std::make_unique<Buffer>(std::move(source), limit))
{
    // The base is constructed before buffer_ exists, so it starts with a null buffer and badbit
    // set; this call installs the buffer and clears the state.
    rdbuf(buffer_.get());
}

BoundedInput::~BoundedInput() = default;

bool BoundedInput::exceeded() const
{
    return buffer_->exceeded();
}

} // namespace orvalen::plugin
