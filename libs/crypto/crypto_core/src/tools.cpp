/*
 * Turns the texts of a request into the values that signing needs and answers small questions
 * about certificates. Names and types pass through CryptoVocabulary first, so the tables here hold
 * OIDs and plain type names and not aliases. The attribute conversion joins the tag table, the
 * table of known attributes and the reserved set, and stops at the first bad attribute with a
 * CryptoException. The certificate questions answer false for a null pointer.
 */
#include "crypto/crypto_core/tools.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/vocabulary.h"

#include <boost/throw_exception.hpp>

#include <cctype>
#include <map>
#include <set>

namespace orvalen::plugin::crypto {

namespace {

constexpr int kBadAttributeValue = 30048;
constexpr int kBadAttribute = 30049;
constexpr int kBadAttributeType = 30050;
constexpr int kDuplicateAttribute = 30051;
// Must equal the number that signedAttributeTypes gives "octetstring", because signedAttributes
// compares the looked-up tag with it.
constexpr int kOctetString = 4;

/// The attributes a page may set, with the value types each allows.
const std::map<std::string, std::set<std::string>> &knownSignedAttributes()
{
    static const std::map<std::string, std::set<std::string>> table{
        {"1.2.840.113549.1.9.5", {"utctime", "generalizedtime"}},  // signing time
        {"1.3.6.1.4.1.311.88.2.1", {"utf8string", "octetstring"}}, // document name
        {"1.3.6.1.4.1.311.88.2.2", {"utf8string", "octetstring"}}, // document description
    };
    return table;
}

/// The attributes that protect the signature itself; the signer writes them, a page may not.
const std::set<std::string> &reservedSignedAttributes()
{
    static const std::set<std::string> oids{
        "1.2.840.113549.1.9.3",       // content type
        "1.2.840.113549.1.9.4",       // message digest
        "1.2.840.113549.1.9.16.2.12", // signing certificate
        "1.2.840.113549.1.9.16.2.47", // signing certificate v2
        "1.2.840.113549.1.9.16.2.14", // time-stamp token
    };
    return oids;
}

// Whole bytes need two digits apiece, so "0A1b" passes while "ABC" fails on its odd length. Empty
// text passes too, but signedAttributes has skipped empty values before it asks.
bool isHexBytes(const std::string &text)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    for (const char c : text) {
        // The cast keeps bytes above 127 from reaching isxdigit as negative values, for which its
        // behaviour is undefined.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

} // namespace

// Takes and returns the exception by value, so a throw can build the error and its detail text in
// one expression.
exception::CryptoException attachMessage(exception::CryptoException error, const std::string &text)
{
    error << exception::Message_(text);
    return error;
}

namespace tools {

void resolveAliases(std::string &text)
{
    text = CryptoVocabulary(text);
}

// Elements of a set cannot be changed in place, so a second set is filled and swapped in. Two
// aliases of one value end up as a single element.
void resolveAliases(std::set<std::string> &texts)
{
    std::set<std::string> resolved;
    for (const auto &text : texts) {
        resolved.insert(CryptoVocabulary(text));
    }
    texts.swap(resolved);
}

// Unlike the set overload, this keeps the order and the number of elements, even when two of them
// resolve to the same value.
void resolveAliases(std::vector<std::string> &texts)
{
    for (auto &text : texts) {
        text = CryptoVocabulary(text);
    }
}

// A key algorithm other than the two compared here, an empty one included, gets the last OID, so
// an unknown key is not reported as an error.
std::string hashAlgorithm(const std::string &keyAlgorithm)
{
    if (keyAlgorithm == "1.2.643.2.2.19") {
        return "1.2.643.2.2.9";
    }
    if (keyAlgorithm == "1.2.643.7.1.1.1.1") {
        return "1.2.643.7.1.1.2.2";
    }
    return "1.2.643.7.1.1.2.3";
}

// Keeps the order of the request. A signing time of type "utctime" becomes the OID
// 1.2.840.113549.1.9.5 with tag 23 and the value text unchanged. One bad attribute throws and
// discards the whole result.
std::vector<SignedAttribute> signedAttributes(const format::Signature &request)
{
    std::vector<SignedAttribute> result;
    std::set<std::string> used;
    for (const auto &attribute : request.attributes) {
        // An empty value means the attribute is not set. The skip comes before the checks, so a
        // wrong name or type beside an empty value raises no error and does not count as a use of
        // the OID.
        if (attribute.value.empty()) {
            continue;
        }
        const std::string typeName = CryptoVocabulary(attribute.type);
        const auto tag = signedAttributeTypes.number(typeName);
        if (!tag) {
            BOOST_THROW_EXCEPTION(exception::CryptoException(kBadAttributeType));
        }
        const std::string oid = CryptoVocabulary(attribute.name);
        const auto &known = knownSignedAttributes();
        const auto allowed = known.find(oid);
        if (allowed != known.end()) {
            // Duplicates are compared by resolved OID, so an alias and the OID it stands for count
            // as the same attribute.
            if (used.count(oid) != 0) {
                BOOST_THROW_EXCEPTION(
                    attachMessage(exception::CryptoException(kDuplicateAttribute), attribute.name));
            }
            if (allowed->second.count(typeName) == 0) {
                BOOST_THROW_EXCEPTION(
                    attachMessage(exception::CryptoException(kBadAttributeType), attribute.name));
            }
        } else {
            // An attribute outside the known table may have whichever type the tag table knows,
            // but its name must resolve to an OID that the signer does not write itself.
            if (!isOid(oid) || reservedSignedAttributes().count(oid) != 0) {
                BOOST_THROW_EXCEPTION(
                    attachMessage(exception::CryptoException(kBadAttribute), attribute.name));
            }
            if (used.count(oid) != 0) {
                BOOST_THROW_EXCEPTION(
                    attachMessage(exception::CryptoException(kDuplicateAttribute), attribute.name));
            }
        }
        used.insert(oid);
        // An octet string travels as hex text. It is checked here but not decoded, so the receiver
        // of the result still gets the digits.
        if (static_cast<int>(*tag) == kOctetString && !isHexBytes(attribute.value)) {
            BOOST_THROW_EXCEPTION(
                attachMessage(exception::CryptoException(kBadAttributeValue), attribute.value));
        }
        result.push_back(SignedAttribute{oid, static_cast<int>(*tag), attribute.value});
    }
    return result;
}

// False also covers a certificate that does not come from wincrypt and a back end that supplies no
// function for the change.
bool setFriendlyName(const boost::shared_ptr<ICertificate> &certificate, boost::string_view name)
{
    if (!certificate || !certificate->asWincrypt()) {
        return false;
    }
    const auto backEnd = BackEnds::cryptoApi();
    return backEnd->setFriendlyName ? backEnd->setFriendlyName(*certificate, name) : false;
}

// Accepts ASCII digits alone, so "+5", " 5" and empty text fail. The length is not limited: a true
// answer does not promise that the number fits an int.
bool isNumber(boost::string_view text)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool hasContainer(const boost::shared_ptr<ICertificate> &certificate)
{
    if (!certificate) {
        return false;
    }
    const auto container = certificate->container();
    // A container that is present but has an empty name counts as none.
    return container && !container->empty();
}

// Both ends are excluded: a time equal to notBefore or notAfter gives false. A ptime carries no
// time zone, so the caller must pass a time on the same clock as the certificate's dates.
bool isValidAt(const boost::shared_ptr<ICertificate> &certificate,
               const boost::posix_time::ptime &time)
{
    if (!certificate) {
        return false;
    }
    return time > certificate->notBefore() && time < certificate->notAfter();
}

} // namespace tools

} // namespace orvalen::plugin::crypto
