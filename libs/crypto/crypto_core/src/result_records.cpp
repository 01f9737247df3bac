/*
 * Binds the result records to JSON, each through one jsonIo template that fills the record from a
 * Reader or puts it out through a Writer. All fields are optional, so the bindings do not insist
 * on a value, and code that reads a record back has to allow for gaps. Unlike the request
 * bindings, these leave strings as they are and do not cut them at a NUL. The explicit
 * instantiations after each group are what other sources link against.
 */
#include "crypto/crypto_core/result_records.h"

#include "crypto/crypto_core/provider_description.h"
#include "shared/file_info_json.h"
#include "shared/json_binding.h"

namespace orvalen::plugin::crypto {

namespace {

namespace keys {
// Several keys serve more than one record: "version" names a field of both the certificate and the
// provider description, and "container" one of both the certificate description and the
// certificate response. Changing such a text alters each of those formats.
constexpr json::Key raw = "raw";
constexpr json::Key version = "version";
constexpr json::Key serialNumber = "serialNumber";
constexpr json::Key signatureAlgorithm = "signatureAlgorithm";
constexpr json::Key thumbprint = "thumbprint";
constexpr json::Key friendlyName = "friendlyName";
constexpr json::Key subject = "subject";
constexpr json::Key issuer = "issuer";
constexpr json::Key notBefore = "notBefore";
constexpr json::Key notAfter = "notAfter";
constexpr json::Key hasPrivateKey = "hasPrivateKey";
constexpr json::Key keyUsage = "keyUsage";
constexpr json::Key enhancedKeyUsage = "enhancedKeyUsage";
constexpr json::Key privateKeyNotBefore = "privateKeyNotBefore";
constexpr json::Key privateKeyNotAfter = "privateKeyNotAfter";
constexpr json::Key provider = "provider";
constexpr json::Key container = "container";
constexpr json::Key name = "name";
constexpr json::Key type = "type";
constexpr json::Key token = "token";
constexpr json::Key request = "request";
constexpr json::Key exportable = "exportable";
constexpr json::Key hash = "hash";
constexpr json::Key algorithm = "algorithm";
constexpr json::Key certificate = "certificate";
constexpr json::Key signatures = "signatures";
} // namespace keys

} // namespace

template <class Io>
void jsonIo(Io &io, CertificateDescription &d)
{
    io &json::optional(keys::raw, d.raw) & json::optional(keys::version, d.version)
        & json::optional(keys::serialNumber, d.serialNumber)
        & json::optional(keys::signatureAlgorithm, d.signatureAlgorithm)
        & json::optional(keys::thumbprint, d.thumbprint)
        & json::optional(keys::friendlyName, d.friendlyName)
        & json::optional(keys::subject, d.subject) & json::optional(keys::issuer, d.issuer)
        & json::optional(keys::notBefore, d.notBefore) & json::optional(keys::notAfter, d.notAfter)
        & json::optional(keys::hasPrivateKey, d.hasPrivateKey)
        & json::optional(keys::keyUsage, d.keyUsage)
        & json::optional(keys::enhancedKeyUsage, d.enhancedKeyUsage)
        & json::optional(keys::privateKeyNotBefore, d.privateKeyNotBefore)
        & json::optional(keys::privateKeyNotAfter, d.privateKeyNotAfter)
        & json::optional(keys::provider, d.provider) & json::optional(keys::container, d.container);
}

// Stands in the namespace of ProviderDescription itself, so argument-dependent lookup finds it
// from templates in other namespaces.
template <class Io>
void jsonIo(Io &io, ProviderDescription &d)
{
    // The type and the token flag are already text here, because describeProvider converts them: a
    // numeric type of 80 is held as "80".
    io &json::optional(keys::name, d.name) & json::optional(keys::type, d.type)
        & json::optional(keys::version, d.version) & json::optional(keys::token, d.token);
}

// A new record needs both lines, one for each direction, or the missing direction fails at link
// time.
template void jsonIo(json::Reader &, CertificateDescription &);
template void jsonIo(json::Writer &, CertificateDescription &);
template void jsonIo(json::Reader &, ProviderDescription &);
template void jsonIo(json::Writer &, ProviderDescription &);

namespace format {

template <class Io>
void jsonIo(Io &io, CertificateResponse &response)
{
    io &json::optional(keys::container, response.container)
        & json::optional(keys::request, response.request)
        & json::optional(keys::exportable, response.exportable);
}

template <class Io>
void jsonIo(Io &io, HashResponse &response)
{
    io &json::optional(keys::hash, response.hash) & json::optional(keys::provider, response.provider)
        & json::optional(keys::algorithm, response.algorithm);
}

template <class Io>
void jsonIo(Io &io, SignatureResponse &response)
{
    io &json::optional(keys::certificate, response.certificate)
        & json::optional(keys::signatures, response.signatures);
}

// An unqualified explicit instantiation must stand in the namespace of its template, hence this
// second group apart from the one for the descriptions.
template void jsonIo(json::Reader &, CertificateResponse &);
template void jsonIo(json::Writer &, CertificateResponse &);
template void jsonIo(json::Reader &, HashResponse &);
template void jsonIo(json::Writer &, HashResponse &);
template void jsonIo(json::Reader &, SignatureResponse &);
template void jsonIo(json::Writer &, SignatureResponse &);

// Returns the finished JSON text of the whole list in list order. It serializes the FileInfo
// elements directly, without wrapping them in a SignatureResponse.
std::string signaturesToJson(const std::forward_list<FileInfo> &signatures)
{
    return json::to_json(signatures);
}

} // namespace format

} // namespace orvalen::plugin::crypto
