/*
 * Raises the errors shared by the code that builds certificate requests, and filters and searches
 * its text lists.
 */
#include "csr_tools.h"

#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"

#include <boost/throw_exception.hpp>
#include <openssl/err.h>

#include <algorithm>
#include <iterator>

namespace orvalen::plugin::ssl::impl {

using exception::SslException;

void refused(const std::string &what)
{
    // With text in the queue the message reads "keyUsage: <reason>"; with none it is just
    // "keyUsage".
    const std::string reason = tools::lastError();
    BOOST_THROW_EXCEPTION(
        exception::attachModule(SslException(50014), reason.empty() ? what : what + ": " + reason));
}

void refusedWithout(const std::string &what)
{
    // Emptied so that a later error does not report text left by an unrelated call.
    ERR_clear_error();
    BOOST_THROW_EXCEPTION(exception::attachModule(SslException(50014), what));
}

std::vector<std::string> nonEmpty(const std::vector<std::string> &pieces)
{
    std::vector<std::string> kept;
    std::copy_if(pieces.begin(), pieces.end(), std::back_inserter(kept), [](const std::string &p) {
        return !p.empty();
    });
    return kept;
}

bool contains(const std::vector<std::string> &list, const std::string &value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace orvalen::plugin::ssl::impl
