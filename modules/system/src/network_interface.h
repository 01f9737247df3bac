#pragma once

#include <set>
#include <string>
#include <tuple>

namespace orvalen::plugin::format {

/// One address of a network interface, every field as text.
struct HostAddress
{
    /// "true" or "false".
    std::string loopback;
    /// "true" or "false".
    std::string multicast;
    /// The IPv6 scope identifier; empty when none.
    std::string scopeId;
    /// The usual text form; empty for an address the system does not give.
    std::string address;
};

/// One address entry of an interface: its address, netmask and broadcast address.
struct NetworkAddressEntry
{
    HostAddress ip;
    HostAddress netmask;
    HostAddress broadcast;
};

/// One network interface; the flags are "true" or "false".
struct NetworkInterface
{
    std::string valid;
    std::string up;
    std::string running;
    std::string loopBack;
    std::string pointToPoint;
    std::string name;
    std::string humanReadableName;
    std::string hardwareAddress;
    std::set<NetworkAddressEntry> networkAddressEntries;
};

inline bool operator<(const HostAddress &a, const HostAddress &b)
{
    return std::tie(a.loopback, a.multicast, a.scopeId, a.address)
           < std::tie(b.loopback, b.multicast, b.scopeId, b.address);
}

inline bool operator<(const NetworkAddressEntry &a, const NetworkAddressEntry &b)
{
    return std::tie(a.ip, a.netmask, a.broadcast) < std::tie(b.ip, b.netmask, b.broadcast);
}

/// `valid` takes no part in the order, so interfaces that differ only there are one.
inline bool operator<(const NetworkInterface &a, const NetworkInterface &b)
{
    return std::tie(a.up,
                    a.running,
                    a.loopBack,
                    a.pointToPoint,
                    a.name,
                    a.humanReadableName,
                    a.hardwareAddress,
                    a.networkAddressEntries)
           < std::tie(b.up,
                      b.running,
                      b.loopBack,
                      b.pointToPoint,
                      b.name,
                      b.humanReadableName,
                      b.hardwareAddress,
                      b.networkAddressEntries);
}

template <class Io>
void jsonIo(Io &io, HostAddress &address);

template <class Io>
void jsonIo(Io &io, NetworkAddressEntry &entry);

template <class Io>
void jsonIo(Io &io, NetworkInterface &networkInterface);

} // namespace orvalen::plugin::format
