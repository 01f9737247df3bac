#pragma once

#include <cstdint>
#include <istream>
#include <memory>

namespace orvalen::plugin {

/// An input stream that serves at most `limit` bytes of the stream it owns. When the source
/// holds more, the read that would pass the limit fails (the stream goes bad), and so does every
/// read and seek after it, so that no reader takes the bytes so far for the whole; `exceeded`
/// then tells why. Errors of the source reach the reader as before.
class BoundedInput final : public std::istream
{
public:
    BoundedInput(std::unique_ptr<std::istream> source, std::uint64_t limit);
    ~BoundedInput() override;

    BoundedInput(const BoundedInput &) = delete;
    BoundedInput &operator=(const BoundedInput &) = delete;

    /// Whether the source was found to hold more than the limit.
    bool exceeded() const;

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
};

} // namespace orvalen::plugin
