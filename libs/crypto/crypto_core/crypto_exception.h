#pragma once

#include "shared/exception.h"
#include "shared/export.h"

#include <boost/exception/info.hpp>

#include <string>
#include <system_error>

namespace orvalen::plugin::crypto::exception {

/// The Crypto error category ("Crypto", codes 300xx with Russian texts). One instance per
/// deliverable.
const std::error_category &cryptoCategory();

namespace detail {
struct MessageTag final : plugin::exception::detail::RecordedTextTag
{};
} // namespace detail

/// A detail text attached to a crypto error; attaching it also records it as the last
/// error's extra text ("__ex_string").
using Message_ = boost::error_info<detail::MessageTag, std::string>;

/// An error of the crypto layers: a Crypto code (300xx), or an XML code (310xx) raised by
/// the XML signature layer with the XML category.
class PLUGIN_EXPORT CryptoException : public plugin::exception::Exception
{
public:
    /// A code of the Crypto category.
    explicit CryptoException(int code);

    /// A code of another category, the XML one in practice.
    explicit CryptoException(const std::error_code &xmlCode);

    CryptoException(const CryptoException &) = default;
    ~CryptoException() override;

    /// The English name for an XML code; for 30036 the detail text recorded as
    /// "__ex_string" when there is one; otherwise the message recorded at construction.
    /// The text stays valid until the next call on this object.
    const char *message() const noexcept override;

private:
    mutable std::string messageText_;
};

} // namespace orvalen::plugin::crypto::exception
