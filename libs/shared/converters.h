#pragma once

#include <cstddef>
#include <string>

namespace orvalen::plugin {

namespace base64::converter {

/// Converts a whole buffer at once.
class IConverter
{
public:
    virtual ~IConverter() = default;
    virtual std::string convert(const char *data, std::size_t size) = 0;
};

/// Bytes to base64 text.
class Encoder final : public IConverter
{
public:
    std::string convert(const char *data, std::size_t size) override;
};

/// Base64 text to bytes; raises base64::DecodeError on malformed text.
class Decoder final : public IConverter
{
public:
    std::string convert(const char *data, std::size_t size) override;
};

} // namespace base64::converter

namespace ucs2le::converter {

/// Converts a whole buffer at once.
class IConverter
{
public:
    virtual ~IConverter() = default;
    virtual std::string convert(const char *data, std::size_t size) = 0;
};

/// UTF-8 bytes to UTF-16LE bytes without a byte-order mark; ill-formed UTF-8 becomes U+FFFD.
class Encoder final : public IConverter
{
public:
    std::string convert(const char *data, std::size_t size) override;
};

} // namespace ucs2le::converter
} // namespace orvalen::plugin
