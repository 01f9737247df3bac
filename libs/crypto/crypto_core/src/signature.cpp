/*
 * Binds a signature request and its nested parts to JSON, in both directions through the same
 * templates. Each nested record has its own jsonIo, which binds its fields and, after a read, cuts
 * its strings at the first NUL. The binding of Signature therefore cuts just its own strings and
 * those of its files, whose FileInfo part is bound elsewhere. The instantiations at the end give
 * other sources the Reader and Writer versions.
 */
#include "crypto/crypto_core/signature.h"

#include "request_text.h"
#include "shared/file_info_json.h"
#include "shared/json_binding.h"
#include "shared/text_tools.h"

namespace orvalen::plugin::crypto::format {

namespace {

namespace keys {
constexpr json::Key name = "name";
constexpr json::Key type = "type";
constexpr json::Key value = "value";
constexpr json::Key tsaUrl = "tsaUrl";
constexpr json::Key require = "require";
constexpr json::Key persistent = "persistent";
constexpr json::Key addKeyInfo = "addKeyInfo";
constexpr json::Key referenceNS = "referenceNS";
constexpr json::Key referenceURI = "referenceURI";
constexpr json::Key canonicalization = "canonicalization";
constexpr json::Key elementToSignXPath = "elementToSignXPath";
constexpr json::Key signToElementXPath = "signToElementXPath";
constexpr json::Key transforms = "transforms";
constexpr json::Key id = "id";
constexpr json::Key xml = "xml";
constexpr json::Key files = "files";
constexpr json::Key visualization = "visualization";
constexpr json::Key timestamp = "timestamp";
constexpr json::Key certificate = "certificate";
constexpr json::Key provider = "provider";
constexpr json::Key attributes = "attributes";
constexpr json::Key filesSignParams = "filesSignParams";
} // namespace keys

} // namespace

// The flag is kept as the text that came in the request and converted on each call, so a later
// change to the field takes effect at once.
bool Signature::Timestamp::required() const
{
    return toBool(require);
}

template <class Io>
void jsonIo(Io &io, Signature::Attribute &attribute)
{
    // An attribute must bring a name and a type, but its value may be missing, so users of the
    // record have to cope with that.
    io &json::mandatory(keys::name, attribute.name) & json::mandatory(keys::type, attribute.type)
        & json::optional(keys::value, attribute.value);
    detail::cutAfterReading(io, attribute.name, attribute.type, attribute.value);
}

template <class Io>
void jsonIo(Io &io, Signature::Timestamp &timestamp)
{
    io &json::optional(keys::tsaUrl, timestamp.tsaUrl)
        & json::optional(keys::require, timestamp.require);
    detail::cutAfterReading(io, timestamp.tsaUrl, timestamp.require);
}

template <class Io>
void jsonIo(Io &io, Signature::Visualization &visualization)
{
    io &json::optional(keys::persistent, visualization.persistent);
    detail::cutAfterReading(io, visualization.persistent);
}

template <class Io>
void jsonIo(Io &io, Signature::Xml &xml)
{
    io &json::optional(keys::type, xml.type) & json::optional(keys::addKeyInfo, xml.addKeyInfo)
        & json::optional(keys::referenceNS, xml.referenceNS)
        & json::optional(keys::referenceURI, xml.referenceURI)
        & json::optional(keys::canonicalization, xml.canonicalization)
        & json::optional(keys::elementToSignXPath, xml.elementToSignXPath)
        & json::optional(keys::signToElementXPath, xml.signToElementXPath)
        & json::optional(keys::transforms, xml.transforms);
    // This list has to be kept in step with the one above: a string bound there but not named here
    // would keep its NUL and whatever follows it.
    detail::cutAfterReading(io, xml.type, xml.addKeyInfo, xml.referenceNS, xml.referenceURI,
                            xml.canonicalization, xml.elementToSignXPath,
                            xml.signToElementXPath, xml.transforms);
}

template <class Io>
void jsonIo(Io &io, Signature::FileSignParams &params)
{
    io &json::mandatory(keys::id, params.id) & json::mandatory(keys::type, params.type)
        & json::optional(keys::xml, params.xml);
    // The nested xml is left out on purpose: its own jsonIo has cut it already, and cutAtNul has
    // no overload for that record.
    detail::cutAfterReading(io, params.id, params.type);
}

template <class Io>
void jsonIo(Io &io, Signature &signature)
{
    // The files are the one mandatory part. An empty or missing provider is a valid request, for
    // which SignatureFactory::create goes straight to CryptoAPI.
    io &json::mandatory(keys::files, signature.files)
        & json::optional(keys::visualization, signature.visualization)
        & json::optional(keys::timestamp, signature.timestamp)
        & json::optional(keys::certificate, signature.certificate)
        & json::optional(keys::provider, signature.provider)
        & json::optional(keys::type, signature.type) & json::optional(keys::xml, signature.xml)
        & json::optional(keys::attributes, signature.attributes)
        & json::optional(keys::filesSignParams, signature.filesSignParams);
    // For a Writer this block is discarded at compile time, so writing a signature leaves its
    // files unchanged.
    if constexpr (Io::reading) {
        for (File &file : signature.files) {
            // The cast selects the FileInfo overload, which covers the six strings of that base.
            // The hash lies outside it, so its two strings are cut separately.
            detail::cutAtNul(static_cast<FileInfo &>(file));
            detail::cutAtNul(file.hash.algorithm);
            detail::cutAtNul(file.hash.value);
        }
    }
    // The visualization, timestamp, xml, attributes and per-file parameters are missing here
    // because their own bindings do the cutting.
    detail::cutAfterReading(io, signature.certificate, signature.provider, signature.type);
}

// The nested records are instantiated as well as Signature, so each can also be read or written by
// itself.
template void jsonIo(json::Reader &, Signature::Attribute &);
template void jsonIo(json::Writer &, Signature::Attribute &);
template void jsonIo(json::Reader &, Signature::Timestamp &);
template void jsonIo(json::Writer &, Signature::Timestamp &);
template void jsonIo(json::Reader &, Signature::Visualization &);
template void jsonIo(json::Writer &, Signature::Visualization &);
template void jsonIo(json::Reader &, Signature::Xml &);
template void jsonIo(json::Writer &, Signature::Xml &);
template void jsonIo(json::Reader &, Signature::FileSignParams &);
template void jsonIo(json::Writer &, Signature::FileSignParams &);
template void jsonIo(json::Reader &, Signature &);
template void jsonIo(json::Writer &, Signature &);

} // namespace orvalen::plugin::crypto::format
