#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace orvalen::plugin::wincrypt {

/// Bytes that CryptoAPI wrote as a structure: aligned for any structure and never moved
/// (moving the buffer keeps the storage), so the pointers a decoded structure holds into its
/// own bytes stay valid for as long as the buffer lives.
class AlignedBytes
{
public:
    AlignedBytes() = default;

    /// `size` zero bytes.
    explicit AlignedBytes(std::size_t size)
        : storage_(new std::max_align_t[(size + sizeof(std::max_align_t) - 1)
                                        / sizeof(std::max_align_t)]())
        , size_(size)
    {}

    unsigned char *data() { return reinterpret_cast<unsigned char *>(storage_.get()); }
    const unsigned char *data() const
    {
        return reinterpret_cast<const unsigned char *>(storage_.get());
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    /// The bytes as the structure that CryptoAPI wrote; null when there are none.
    template <class T>
    const T *as() const
    {
        return empty() ? nullptr : reinterpret_cast<const T *>(data());
    }

    /// A copy of the bytes.
    std::string str() const
    {
        return empty() ? std::string() : std::string(reinterpret_cast<const char *>(data()), size_);
    }

private:
    std::unique_ptr<std::max_align_t[]> storage_;
    std::size_t size_ = 0;
};

} // namespace orvalen::plugin::wincrypt
