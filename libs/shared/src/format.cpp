/*
 * Binds Format to JSON through one template for both directions, with type and version mandatory
 * and category optional.
 */
#include "shared/format.h"

#include "shared/json_binding.h"

namespace orvalen::plugin::format {

namespace {

namespace keys {
constexpr json::Key type = "type";
constexpr json::Key version = "version";
constexpr json::Key category = "category";
} // namespace keys

} // namespace

template <class Io>
void jsonIo(Io &io, Format &format)
{
    io &json::mandatory(keys::type, format.type) & json::mandatory(keys::version, format.version)
        & json::optional(keys::category, format.category);
}

// A third kind of Io would need its own instantiation here.
template void jsonIo(json::Reader &, Format &);
template void jsonIo(json::Writer &, Format &);

} // namespace orvalen::plugin::format
