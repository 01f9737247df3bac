/*
 * Turns an XML document into its SMEV canonical text. The algorithm is checked before the file is
 * read, so a wrong URI is reported even when the document is unreadable.
 */
#include "normalize.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/canonicalize_smev.h"

#include <boost/throw_exception.hpp>

#include <sstream>

namespace orvalen::plugin::module {

namespace {
constexpr boost::string_view smevTransform = "urn://smev-gov-ru/xmldsig/transform";
}

std::string normalize(const FileInfo &file, const boost::string_view algorithm)
{
    if (algorithm.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30015));
    }
    if (algorithm != smevTransform) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30008));
    }
    // The raw bytes live only inside this lambda, so they are freed before the canonical text is
    // built, and the document can still be const.
    const xml::XmlDocument document = [&] {
        const std::string bytes = FileInfo::readAll(file);
        return xml::XmlDocument(bytes.data(), static_cast<unsigned>(bytes.size()));
    }();
    std::ostringstream out;
    xml::canonicalizeSmev(document, out);
    return std::move(out).str();
}

} // namespace orvalen::plugin::module
