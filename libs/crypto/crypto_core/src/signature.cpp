#include "crypto/crypto_core/signature.h"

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
} // namespace keys

} // namespace

bool Signature::Timestamp::required() const
{
    return toBool(require);
}

template <class Io>
void jsonIo(Io &io, Signature::Attribute &attribute)
{
    io &json::mandatory(keys::name, attribute.name) & json::mandatory(keys::type, attribute.type)
        & json::optional(keys::value, attribute.value);
}

template <class Io>
void jsonIo(Io &io, Signature::Timestamp &timestamp)
{
    io &json::optional(keys::tsaUrl, timestamp.tsaUrl)
        & json::optional(keys::require, timestamp.require);
}

template void jsonIo(json::Reader &, Signature::Attribute &);
template void jsonIo(json::Writer &, Signature::Attribute &);
template void jsonIo(json::Reader &, Signature::Timestamp &);
template void jsonIo(json::Writer &, Signature::Timestamp &);

} // namespace orvalen::plugin::crypto::format
