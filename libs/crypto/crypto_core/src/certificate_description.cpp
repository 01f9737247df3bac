/*
 * Flattens a certificate into a record of strings and defines the order in which such records are
 * sorted. describeCertificate() asks the certificate for each property and passes it through a
 * small formatter; an absent optional value becomes an empty string, so the record itself does not
 * tell "absent" from "empty". certificateDescriptionLess() works on finished records alone and
 * needs no certificate.
 */
#include "crypto/crypto_core/certificate_description.h"

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/vocabulary.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/locale/encoding_utf.hpp>

#include <tuple>

namespace orvalen::plugin::crypto {

namespace {

std::string secondsText(const boost::posix_time::ptime &time)
{
    // Infinite and not-a-date times have no distance to the epoch, so they give an empty text.
    if (time.is_special()) {
        return std::string();
    }
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // Whole seconds since 1970, the fraction cut off: 1970-01-02 00:00:01.9 gives "86401".
    return std::to_string((time - epoch).total_microseconds() / 1000000);
}

std::string optionalSecondsText(const boost::optional<boost::posix_time::ptime> &time)
{
    return time ? secondsText(*time) : std::string();
}

std::string nameText(const std::string &cp1251)
{
    // Removes the blank after each separator: "CN=A; O=B" becomes "CN=A;O=B". The replacement is
    // purely textual, so it also applies inside a quoted value.
    return boost::replace_all_copy(cp1251ToUtf8(cp1251), "; ", ";");
}

std::string keyUsageText(const boost::optional<std::uint16_t> &bits)
{
    if (!bits) {
        return std::string();
    }
    std::string text;
    for (const auto &row : keyUsageNames.rows()) {
        // Names come out in the order of the table rows, not of the bits in the certificate. Bits
        // without a row are passed over, and a value of zero gives the same empty text as no key
        // usage at all.
        if ((*bits & row.second) != 0) {
            if (!text.empty()) {
                text += ';';
            }
            text += row.first;
        }
    }
    return text;
}

/// The text after the last "/" or "\", as UTF-16 code units.
std::u16string lastComponent(const std::string &path)
{
    // Both separators count, so "a\b/c" gives "c"; a text without either is taken whole, and one
    // that ends in a separator gives an empty name.
    const auto slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return boost::locale::conv::utf_to_utf<char16_t>(name);
}

} // namespace

CertificateDescription describeCertificate(ICertificate &certificate)
{
    CertificateDescription d;
    d.raw = base64::encode(certificate.encoded());
    d.version = versionName(certificate.version());
    d.serialNumber = toHex(certificate.serialNumber(), {}, true);
    d.signatureAlgorithm = certificate.signatureAlgorithm();
    d.friendlyName = certificate.friendlyName();
    d.subject = nameText(certificate.subject());
    d.issuer = nameText(certificate.issuer());
    d.notBefore = secondsText(certificate.notBefore());
    d.notAfter = secondsText(certificate.notAfter());
    d.keyUsage = keyUsageText(certificate.keyUsage());
    d.enhancedKeyUsage = boost::algorithm::join(certificate.enhancedKeyUsage(), ";");
    const auto keyContainer = certificate.container();
    // Judged by the container name alone: it must be present and not empty. The key itself is not
    // opened here.
    d.hasPrivateKey = boolToString(keyContainer && !keyContainer->empty());
    const auto thumbprint = certificate.thumbprint();
    d.thumbprint = thumbprint ? toHex(*thumbprint) : std::string();
    d.privateKeyNotBefore = optionalSecondsText(certificate.privateKeyNotBefore());
    d.privateKeyNotAfter = optionalSecondsText(certificate.privateKeyNotAfter());
    const auto container = certificate.container();
    d.container = container ? wideToUtf8(*container) : std::string();
    const auto provider = certificate.provider(false);
    d.provider = provider ? wideToUtf8(provider->name()) : std::string();
    return d;
}

bool certificateDescriptionLess(const CertificateDescription &a, const CertificateDescription &b)
{
    // The serial numbers are compared as hexadecimal text, character by character, not as numbers.
    // Issuer and then container name break ties, and records equal in all three are equivalent for
    // a sort.
    if (a.serialNumber != b.serialNumber) {
        return a.serialNumber < b.serialNumber;
    }
    if (a.issuer != b.issuer) {
        return a.issuer < b.issuer;
    }
    return lastComponent(a.container) < lastComponent(b.container);
}

} // namespace orvalen::plugin::crypto
