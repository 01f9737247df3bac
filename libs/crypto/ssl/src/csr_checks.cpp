/*
 * Screens the text values of a certificate request and raises CryptoException 30041 at the first
 * one that cannot be used. Certificate policies must have the shape of a dotted OID, while the
 * other texts checked here only have to be free of NUL characters. checkRequestValues makes the
 * whole pass over the parameters, and isPolicyOid also serves the code that builds the policies
 * extension.
 */
#include "crypto/ssl/csr_checks.h"

#include "crypto/crypto_core/crypto_exception.h"

#include <boost/throw_exception.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace orvalen::plugin::ssl {

namespace {

constexpr int kBadRequestParameters = 30041;

[[noreturn]] void refuse(const std::string &what)
{
    BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kBadRequestParameters)
                          << crypto::exception::Message_(what));
}

bool holdsNul(const std::string &text)
{
    // Texts are later handed to OpenSSL through c_str(), where a NUL ends them: "a\0b" would
    // arrive as "a".
    return text.find('\0') != std::string::npos;
}

void checkText(const std::string &text, const char *field)
{
    if (holdsNul(text)) {
        refuse(std::string(field) + ": a NUL character");
    }
}

void checkTexts(const std::vector<std::string> &texts, const char *field)
{
    for (const auto &text : texts) {
        checkText(text, field);
    }
}

} // namespace

bool isPolicyOid(boost::string_view text)
{
    std::vector<std::uint64_t> arcs;
    std::uint64_t arc = 0;
    bool digits = false;
    for (const char c : text) {
        if (c == '.') {
            // An empty arc, as in ".1" or "1..2".
            if (!digits) {
                return false;
            }
            arcs.push_back(arc);
            arc = 0;
            digits = false;
        } else if (c >= '0' && c <= '9') {
            arc = arc * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after each digit, so arc is at most 4294967295 before the next multiplication
            // and the 64-bit value cannot wrap.
            if (arc > UINT32_MAX) {
                return false;
            }
            digits = true;
        } else {
            return false;
        }
    }
    // Refuses an empty text and one ending in a dot, such as "1.2.".
    if (!digits) {
        return false;
    }
    arcs.push_back(arc);
    // The second arc is limited to 39 unless the first is 2: "1.2.643" and "2.999" pass, "1.40"
    // and "3.1" do not.
    return arcs.size() >= 2 && arcs[0] <= 2 && (arcs[0] == 2 || arcs[1] < 40);
}

void checkRequestValues(const crypto::CsrCreatorParams &params)
{
    for (const auto &policy : params.certificatePolicies) {
        if (!isPolicyOid(policy)) {
            refuse(policy);
        }
    }
    checkText(params.subject, "subject");
    checkText(params.userPrincipalName, "userPrincipalName");
    checkText(params.identificationKind, "identificationKind");
    checkText(params.publicKeyAlgorithmParamSet, "publicKeyAlgorithmParamSet");
    checkTexts(params.extendedKeyUsageOids, "extendedKeyUsageOids");
    checkTexts(params.attributeOids, "attributeOids");
    checkTexts(params.subjectAlternativeNames, "subjectAlternativeNames");
    for (const auto &[name, value] : params.attributes) {
        checkText(name, "attributes");
        checkText(value, "attributes");
    }
}

} // namespace orvalen::plugin::ssl
