/*
 * Carries an error code as an exception and works out its text on demand: an XML error name first,
 * then a recorded signing detail, then the category's own message.
 */
#include "crypto/crypto_core/crypto_exception.h"

#include "environment/environment_lock.h"
#include "xml/xml_document/xml_category.h"

#include <cstdlib>

namespace orvalen::plugin::crypto::exception {

namespace {

constexpr int kXmlSigningFailed = 30036;

/// The detail text that the XML signing path recorded, when there is one.
bool recordedDetail(std::string &text)
{
    plugin_environment_lock();
    const char *value = std::getenv("__ex_string");
    const bool found = value != nullptr;
    if (found) {
        // Copied while the lock is held, because a later change of the environment may invalidate
        // the pointer from getenv().
        text = value;
    }
    plugin_environment_unlock();
    return found;
}

} // namespace

CryptoException::CryptoException(int code)
    : Exception(std::error_code(code, cryptoCategory()))
{}

CryptoException::CryptoException(const std::error_code &xmlCode)
    : Exception(xmlCode)
{}

CryptoException::~CryptoException() = default;

const char *CryptoException::message() const noexcept
{
    // The function is noexcept, so a failed allocation that escaped would end the process.
    try {
        const int value = code().value();
        std::string text = xml::xmlErrorName(value);
        if (text.empty() && !(value == kXmlSigningFailed && recordedDetail(text))) {
            text = ownMessage();
        }
        // The member keeps the returned characters alive; a further call on the same object
        // replaces them.
        messageText_ = std::move(text);
        return messageText_.c_str();
    } catch (...) {
        return ownMessage().c_str();
    }
}

} // namespace orvalen::plugin::crypto::exception
