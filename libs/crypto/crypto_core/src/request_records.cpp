/*
 * Binds the request records to JSON, with one jsonIo template per record serving both directions:
 * a Reader fills the record and a Writer puts it out from the same field list. Once the fields are
 * bound, cutAfterReading shortens the strings at their first NUL; for a Writer it does nothing.
 * CertificateRequest departs from this pattern, as it also accepts OIDs as fallback keys and
 * leaves part of its fields uncut. The template bodies are instantiated at the end, through one
 * macro line per record.
 */
#include "crypto/crypto_core/request_records.h"

#include "crypto/crypto_core/certificate_request.h"
#include "crypto/crypto_core/verify_signature.h"
#include "request_text.h"
#include "shared/file_info_json.h"
#include "shared/json_binding.h"

namespace orvalen::plugin::crypto::format {

namespace {

namespace keys {
// Records share these constants, so changing the text of one changes the JSON of each record that
// binds it; "certificate", for example, serves five of them.
constexpr json::Key store = "store";
constexpr json::Key validCertificates = "validCertificates";
constexpr json::Key fields = "fields";
constexpr json::Key certificate = "certificate";
constexpr json::Key container = "container";
constexpr json::Key friendlyName = "friendlyName";
constexpr json::Key file = "file";
constexpr json::Key provider = "provider";
constexpr json::Key algorithm = "algorithm";
constexpr json::Key type = "type";
constexpr json::Key content = "content";
constexpr json::Key signature = "signature";
constexpr json::Key subject = "subject";
constexpr json::Key subjectAlternativeNames = "subjectAlternativeNames";
constexpr json::Key extendedKeyUsageOids = "extendedKeyUsageOids";
constexpr json::Key attributeOids = "attributeOids";
constexpr json::Key certificatePolicies = "certificatePolicies";
constexpr json::Key keyUsage = "keyUsage";
constexpr json::Key publicKeyAlgorithmParamSet = "publicKeyAlgorithmParamSet";
constexpr json::Key userPrincipalName = "userPrincipalName";
constexpr json::Key validityPeriod = "validityPeriod";
constexpr json::Key validityPeriodUnits = "validityPeriodUnits";
constexpr json::Key privateKeyValidityPeriod = "privateKeyValidityPeriod";
constexpr json::Key privateKeyValidityPeriodUnits = "privateKeyValidityPeriodUnits";
constexpr json::Key identificationKind = "identificationKind";
constexpr json::Key extended = "extended";
constexpr json::Key exportable = "exportable";
} // namespace keys

/// The keys a certificate request may give a field under instead of its own name.
namespace oids {
constexpr json::Key keyUsage = "2.5.29.15";
constexpr json::Key extendedKeyUsage = "2.5.29.37";
constexpr json::Key subjectAlternativeNames = "2.5.29.17";
// This OID and the next feed the same userPrincipalName field, and the order of the calls in the
// CertificateRequest binding decides which of them wins.
constexpr json::Key userPrincipalName = "1.2.840.113556.1.4.656";
constexpr json::Key userPrincipalNameMs = "1.3.6.1.4.1.311.20.2.3";
constexpr json::Key certificatePolicies = "2.5.29.32";
constexpr json::Key identificationKind = "1.2.643.100.114";
} // namespace oids

/// Reads (or writes) the alternative key when the field is still empty.
template <class Io>
void alternative(Io &io, json::Key key, std::string &field)
{
    if (field.empty()) {
        io &json::optional(key, field);
    }
}

} // namespace

template <class Io>
void jsonIo(Io &io, Providers &request)
{
    // The & here is the binary operator applied to io, not an address-of; longer chains group from
    // the left, so fields are bound in the order written.
    io &json::optional(keys::fields, request.fields);
    // Cutting has to follow the binding, since before it the field does not yet hold the text that
    // was read.
    detail::cutAfterReading(io, request.fields);
}

template <class Io>
void jsonIo(Io &io, Certificates &request)
{
    io &json::optional(keys::store, request.store)
        & json::optional(keys::validCertificates, request.validCertificates)
        & json::optional(keys::fields, request.fields);
    // Each argument picks a cutAtNul overload by its type, so adding a field of a type without an
    // overload, such as a nested record, fails to compile.
    detail::cutAfterReading(io, request.store, request.validCertificates, request.fields);
}

template <class Io>
void jsonIo(Io &io, Tokens &request)
{
    io &json::optional(keys::store, request.store) & json::optional(keys::fields, request.fields);
    detail::cutAfterReading(io, request.store, request.fields);
}

template <class Io>
void jsonIo(Io &io, CertificateFields &request)
{
    io &json::mandatory(keys::certificate, request.certificate)
        & json::mandatory(keys::fields, request.fields)
        & json::optional(keys::store, request.store);
    detail::cutAfterReading(io, request.certificate, request.fields, request.store);
}

template <class Io>
void jsonIo(Io &io, AddCertificate &request)
{
    io &json::mandatory(keys::certificate, request.certificate)
        & json::optional(keys::container, request.container)
        & json::optional(keys::store, request.store)
        & json::optional(keys::friendlyName, request.friendlyName);
    detail::cutAfterReading(io, request.certificate, request.container, request.store,
                            request.friendlyName);
}

template <class Io>
void jsonIo(Io &io, DeleteCertificate &request)
{
    // Here the store is mandatory, while adding a certificate or reading its fields can go without
    // one, so a deletion has to say where it applies.
    io &json::mandatory(keys::certificate, request.certificate)
        & json::mandatory(keys::store, request.store);
    detail::cutAfterReading(io, request.certificate, request.store);
}

template <class Io>
void jsonIo(Io &io, Hash &request)
{
    // Nothing is mandatory, so code that uses this record cannot count on either a certificate or
    // a file being present.
    io &json::optional(keys::certificate, request.certificate)
        & json::optional(keys::file, request.file)
        & json::optional(keys::provider, request.provider)
        & json::optional(keys::algorithm, request.algorithm);
    detail::cutAfterReading(io, request.certificate, request.file, request.provider,
                            request.algorithm);
}

template <class Io>
void jsonIo(Io &io, Normalize &request)
{
    io &json::optional(keys::file, request.file)
        & json::optional(keys::algorithm, request.algorithm);
    detail::cutAfterReading(io, request.file, request.algorithm);
}

template <class Io>
void jsonIo(Io &io, VerifySignature &request)
{
    // The type is the one mandatory field; it and the provider are what SignatureFactory::create
    // copies from this record to choose a factory.
    io &json::mandatory(keys::type, request.type) & json::optional(keys::content, request.content)
        & json::optional(keys::signature, request.signature)
        & json::optional(keys::provider, request.provider)
        & json::optional(keys::certificate, request.certificate);
    detail::cutAfterReading(io, request.type, request.content, request.signature,
                            request.provider, request.certificate);
}

template <class Io>
void jsonIo(Io &io, CertificateRequest &r)
{
    io &json::optional(keys::subject, r.subject)
        & json::optional(keys::subjectAlternativeNames, r.subjectAlternativeNames)
        & json::optional(keys::extendedKeyUsageOids, r.extendedKeyUsageOids)
        & json::optional(keys::attributeOids, r.attributeOids)
        & json::optional(keys::certificatePolicies, r.certificatePolicies)
        & json::optional(keys::keyUsage, r.keyUsage)
        & json::optional(keys::publicKeyAlgorithmParamSet, r.publicKeyAlgorithmParamSet)
        & json::optional(keys::userPrincipalName, r.userPrincipalName)
        & json::optional(keys::validityPeriod, r.validityPeriod)
        & json::optional(keys::validityPeriodUnits, r.validityPeriodUnits)
        & json::optional(keys::privateKeyValidityPeriod, r.privateKeyValidityPeriod)
        & json::optional(keys::privateKeyValidityPeriodUnits, r.privateKeyValidityPeriodUnits)
        & json::optional(keys::identificationKind, r.identificationKind)
        & json::optional(keys::provider, r.provider) & json::optional(keys::extended, r.extended)
        & json::optional(keys::exportable, r.exportable, "true");
    // The values that go into the request keep a NUL, so that the request creators refuse
    // it rather than make a request of what comes before it; the others end at it.
    detail::cutAfterReading(io, r.keyUsage, r.provider, r.extended, r.exportable);
    // The cut above must come before this test. A keyUsage made of a NUL followed by "abc" is
    // empty by now, so the OID key gets its turn; uncut, its four characters would count as a
    // given value and hide the OID key.
    alternative(io, oids::keyUsage, r.keyUsage);
    // The value may have just arrived under the OID key and so be uncut. If it came under its own
    // name, this second cut finds no NUL and changes nothing.
    detail::cutAfterReading(io, r.keyUsage);
    // The fields from here on were not cut, so one that starts with a NUL is not empty: it counts
    // as given, blocks its OID key and reaches the request creators with the NUL in place.
    alternative(io, oids::extendedKeyUsage, r.extendedKeyUsageOids);
    alternative(io, oids::subjectAlternativeNames, r.subjectAlternativeNames);
    alternative(io, oids::userPrincipalName, r.userPrincipalName);
    // Read only if the plain name and the first OID both left the field empty, so the order of
    // precedence is userPrincipalName, then 1.2.840.113556.1.4.656, then this one.
    alternative(io, oids::userPrincipalNameMs, r.userPrincipalName);
    alternative(io, oids::certificatePolicies, r.certificatePolicies);
    alternative(io, oids::identificationKind, r.identificationKind);
}

// Other sources cannot see the template bodies, so they link against these explicit
// instantiations; a record left out of the list would compile there but fail to link. The uses
// below carry no semicolon because the expansion ends with its own.
#define PLUGIN_BIND(Record)                                                                      \
    template void jsonIo(json::Reader &, Record &);                                              \
    template void jsonIo(json::Writer &, Record &);
PLUGIN_BIND(Providers)
PLUGIN_BIND(Certificates)
PLUGIN_BIND(Tokens)
PLUGIN_BIND(CertificateFields)
PLUGIN_BIND(AddCertificate)
PLUGIN_BIND(DeleteCertificate)
PLUGIN_BIND(Hash)
PLUGIN_BIND(Normalize)
PLUGIN_BIND(VerifySignature)
PLUGIN_BIND(CertificateRequest)
#undef PLUGIN_BIND

} // namespace orvalen::plugin::crypto::format
