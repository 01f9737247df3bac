#pragma once

#include "shared/export.h"

#include <boost/exception/exception.hpp>
#include <boost/utility/string_view.hpp>

#include <string>
#include <system_error>

namespace orvalen::plugin::base64 {

/// Malformed base64 input. Not one of the system's exceptions: it leaves the last-error
/// store alone. Its code is the generic "illegal byte sequence"; the decoder's own failure
/// is attached as a nested exception.
class PLUGIN_EXPORT DecodeError
    : public std::system_error
    , public boost::exception
{
public:
    explicit DecodeError(const std::string &what);
    ~DecodeError() override;
};

/// Standard base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string encode(boost::string_view bytes);

/// Decodes base64 text. Only "=" may follow the first "=", and padding, when present, must
/// complete the last group; any other character (CR, LF and space too) raises DecodeError.
std::string decode(boost::string_view text);

/// Whether the text starts like a PEM certificate or like base64 (its first ten bytes are
/// alphabet characters, CR or LF); the empty text counts.
bool isBase64OrPem(boost::string_view text);

/// Drops the certificate PEM armour and every CR and LF.
std::string stripPem(boost::string_view text);

} // namespace orvalen::plugin::base64
