#pragma once

// Input stream buffers for tests of code that reads documents as streams.

#include <algorithm>
#include <cstdint>
#include <ios>
#include <streambuf>
#include <string>

namespace orvalen::plugin::testing {

/// `size` bytes of a repeating pattern that can neither seek nor tell its size; when `failAt`
/// is set, the read past that many bytes fails as an I/O error does (the stream gets badbit).
class PatternBuffer final : public std::streambuf
{
public:
    explicit PatternBuffer(std::uint64_t size, std::uint64_t failAt = UINT64_MAX)
        : size_(size)
        , failAt_(failAt)
        , block_(8192, '\0')
    {
        for (std::size_t i = 0; i < block_.size(); ++i) {
            block_[i] = static_cast<char>((i * 31 + 7) & 0xFF);
        }
    }

    /// The bytes the buffer gives, for computing the expected digest another way.
    std::string bytes() const
    {
        std::string all;
        for (std::uint64_t at = 0; at < size_; at += block_.size()) {
            all.append(
                block_,
                0,
                static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), size_ - at)));
        }
        return all;
    }

protected:
    int_type underflow() override
    {
        if (given_ >= failAt_) {
            throw std::ios_base::failure("test stream: read failed");
        }
        if (given_ >= size_) {
            return traits_type::eof();
        }
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>({block_.size(), size_ - given_, failAt_ - given_}));
        given_ += count;
        setg(&block_[0], &block_[0], &block_[0] + count);
        return traits_type::to_int_type(block_[0]);
    }

private:
    std::uint64_t size_;
    std::uint64_t failAt_;
    std::uint64_t given_ = 0;
    std::string block_;
};

} // namespace orvalen::plugin::testing
