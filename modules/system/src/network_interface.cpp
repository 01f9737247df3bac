/*
 * Binds the three network structures to JSON, with one function template per structure serving
 * both json::Reader and json::Writer. The bindings nest: an interface holds entries and an entry
 * holds three addresses, so a change to the address keys shows at each level above. Keys are
 * written in the order in which they are chained here.
 */
#include "network_interface.h"

#include "shared/json_binding.h"

namespace orvalen::plugin::format {

template <class Io>
void jsonIo(Io &io, HostAddress &address)
{
    io &json::mandatory("loopback", address.loopback)
        & json::mandatory("multicast", address.multicast)
        & json::mandatory("scopeId", address.scopeId) & json::mandatory("address", address.address);
}

template <class Io>
void jsonIo(Io &io, NetworkAddressEntry &entry)
{
    io &json::mandatory("ip", entry.ip) & json::mandatory("netmask", entry.netmask)
        & json::mandatory("broadcast", entry.broadcast);
}

template <class Io>
void jsonIo(Io &io, NetworkInterface &networkInterface)
{
    io &json::mandatory("valid", networkInterface.valid)
        & json::mandatory("up", networkInterface.up)
        & json::mandatory("running", networkInterface.running)
        & json::mandatory("loopBack", networkInterface.loopBack)
        & json::mandatory("pointToPoint", networkInterface.pointToPoint)
        & json::mandatory("name", networkInterface.name)
        & json::mandatory("humanReadableName", networkInterface.humanReadableName)
        & json::mandatory("hardwareAddress", networkInterface.hardwareAddress)
        & json::mandatory("networkAddressEntries", networkInterface.networkAddressEntries);
}

// The template bodies live in this source file, so other source files can link only against the
// instantiations listed here; a new Io type needs its own three lines.
template void jsonIo(json::Reader &, HostAddress &);
template void jsonIo(json::Writer &, HostAddress &);
template void jsonIo(json::Reader &, NetworkAddressEntry &);
template void jsonIo(json::Writer &, NetworkAddressEntry &);
template void jsonIo(json::Reader &, NetworkInterface &);
template void jsonIo(json::Writer &, NetworkInterface &);

} // namespace orvalen::plugin::format
