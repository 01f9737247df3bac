/*
 * Turns a certificate request and a provider into the checked settings for creating a signing
 * request. The session constructor looks the provider up by name and delegates to the other one,
 * which fills in defaults, splits the semicolon lists, converts the subject, then adds the
 * provider's description, a fresh container name and the client details. An unusable subject stops
 * the work early, while a missing provider is reported only at the end. The caller's request may
 * be changed on the way.
 */
#include "crypto/crypto_core/csr_creator_params.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_factory.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/vocabulary.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace orvalen::plugin::crypto {

namespace {

constexpr const char *kDefaultParamSet = "1.2.643.2.2.36.0";
constexpr const char *kDefaultPolicy = "1.2.643.100.113.1";
constexpr const char *kDefaultUnit = "Days";
constexpr int kBadRequestParameters = 30041;
constexpr int kProviderNotFound = 30004;

std::vector<std::string> pieces(const std::string &text)
{
    return split(text, ";");
}

/// The period attributes of one validity: the unit name and the count.
void addValidity(std::vector<std::pair<std::string, std::string>> &attributes,
                 const std::string &periodName,
                 const std::string &unitsName,
                 const std::string &period,
                 const std::string &units)
{
    if (!period.empty()) {
        attributes.emplace_back(periodName, period);
        attributes.emplace_back(unitsName, units);
    } else if (!units.empty()) {
        // A count without a unit is taken as days: units of 30 alone give Days and 30, and two
        // empty texts add nothing.
        attributes.emplace_back(periodName, kDefaultUnit);
        attributes.emplace_back(unitsName, units);
    }
}

/// Whether the subject holds at least one "key=value" piece with a key. A piece without "="
/// is a key without a value, which no creator can use.
bool hasKeyValuePair(const std::string &subject)
{
    for (const auto &piece : split(subject, ";")) {
        const auto equals = piece.find('=');
        // Position 0 means an empty key, so =Ivan fails while CN=Ivan passes; one good piece is
        // enough.
        if (equals != std::string::npos && equals > 0) {
            return true;
        }
    }
    return false;
}

boost::shared_ptr<IProvider>
providerOf(const boost::weak_ptr<Session> &session,
           const boost::shared_ptr<format::CertificateRequest> &request)
{
    // A null request gives a null provider, which the constructor then reports as
    // kProviderNotFound.
    return request ? CryptoFactory::providerByName(session, request->provider) : nullptr;
}

} // namespace

CsrCreatorParams::CsrCreatorParams(const boost::shared_ptr<IProvider> &givenProvider,
                                   const boost::shared_ptr<format::CertificateRequest> &request)
{
    if (request) {
        // The default is written into the caller's own request, so it stays there after
        // construction, even if a later check throws.
        if (request->publicKeyAlgorithmParamSet.empty()) {
            request->publicKeyAlgorithmParamSet = kDefaultParamSet;
        }
        provider = givenProvider;
        for (const auto &piece : pieces(request->keyUsage)) {
            // Names with no entry in keyUsageNames are skipped without an error. Bits 0x80 and
            // 0x20 combine to 0xA0, and a repeated name changes nothing.
            if (const auto bit = keyUsageNames.number(CryptoVocabulary(piece))) {
                keyUsage |= static_cast<int>(*bit);
            }
        }
        // Kept as Windows-1251 bytes, while userPrincipalName is copied as it came.
        subject = utf8ToCp1251(request->subject);
        // Windows-1251 drops what it lacks ("Müller" would become "Mller"): such a subject
        // would ask for a name nobody gave.
        if (!hasKeyValuePair(subject) || cp1251ToUtf8(subject) != request->subject) {
            BOOST_THROW_EXCEPTION(exception::CryptoException(kBadRequestParameters));
        }
        userPrincipalName = request->userPrincipalName;
        attributeOids = pieces(request->attributeOids);
        extendedKeyUsageOids = pieces(request->extendedKeyUsageOids);
        subjectAlternativeNames = pieces(request->subjectAlternativeNames);
        publicKeyAlgorithmParamSet = request->publicKeyAlgorithmParamSet;
        identificationKind = CryptoVocabulary(request->identificationKind);
        certificatePolicies = pieces(request->certificatePolicies);
        if (certificatePolicies.empty()) {
            certificatePolicies.emplace_back(kDefaultPolicy);
        }
        addValidity(attributes,
                    "ValidityPeriod",
                    "ValidityPeriodUnits",
                    request->validityPeriod,
                    request->validityPeriodUnits);
        addValidity(attributes,
                    "PrivateKeyValidityPeriod",
                    "PrivateKeyValidityPeriodUnits",
                    request->privateKeyValidityPeriod,
                    request->privateKeyValidityPeriodUnits);
        exportable = toBool(request->exportable);
        extended = toBool(request->extended);
    }
    if (provider) {
        providerDescription = provider->description().value_or(std::string());
    }
    const std::string prefix = provider ? provider->family().value_or(std::string()) : "rn";
    // The random UUID keeps container names of one family apart: cp1 gives cp1- followed by 36
    // characters.
    container = prefix + "-" + boost::uuids::to_string(boost::uuids::random_generator()());
    const auto access = BackEnds::modules();
    // The hook may be unset and may return null; the default ClientInfo below keeps the field
    // non-null in both cases.
    clientInfo = access->clientInfo ? access->clientInfo() : nullptr;
    if (!clientInfo) {
        clientInfo = boost::make_shared<ClientInfo>();
    }
    // Checked last, so a request with both a bad subject and no provider fails with
    // kBadRequestParameters instead.
    if (!provider) {
        BOOST_THROW_EXCEPTION(exception::CryptoException(kProviderNotFound));
    }
}

CsrCreatorParams::CsrCreatorParams(const boost::weak_ptr<Session> &session,
                                   const boost::shared_ptr<format::CertificateRequest> &request)
    : CsrCreatorParams(providerOf(session, request), request)
{}

} // namespace orvalen::plugin::crypto
