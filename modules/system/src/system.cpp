/*
 * Answers the plugin's requests about the host through a table that maps a method name to a
 * function from message to result text. The config and cache functions need the session: they lock
 * the module's reference to it for the length of the call and do without it when it is gone. The
 * other functions work without a session, and close answers by exception. Lists are collected in
 * ordered sets, so the order of the output does not depend on the order of collection.
 */
#include "system.h"

#include "network_interface.h"
#include "session/module_loader.h"
#include "session/session.h"
#include "shared/application_category.h"
#include "shared/config.h"
#include "shared/config_file.h"
#include "shared/exception.h"
#include "shared/json_binding.h"
#include "shared/last_error.h"
#include "shared/path_registry.h"
#include "shared/text_tools.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <map>
#include <set>
#include <tuple>

namespace orvalen::plugin::module {

namespace {

const char *const closeDescription =
    "makes request for stop communication between extension and plugin and closing plugin "
    "process";
const char *const cacheDescription = "makes echo responce for enable / disable cache mode";
const char *const configDescription = "makes request for installed config info [ type, version ]";
const char *const ipConfigDescription = "makes request for get tcp/ip network parameters";
const char *const echoDescription = "makes echo responce";
const char *const handshakeDescription = "makes responce for communication request";
const char *const lastErrorDescription = "returns last error info";
const char *const setProfileDescription = "set profile options to app";

/// Descriptors ordered by type, then description; two equal in both are one.
struct ByTypeAndDescription
{
    bool operator()(const format::Config &a, const format::Config &b) const
    {
        // The description counts only when the types are equal: {"core", "b"} comes before
        // {"system", "a"}. Descriptors that differ only in state, format or methods are one here.
        return std::tie(a.type, a.description) < std::tie(b.type, b.description);
    }
};

boost::shared_ptr<format::Config> makeDescriptor()
{
    auto config = boost::make_shared<format::Config>();
    config->type = "system";
    config->description = "provides system operations for plugin";
    config->state = "loaded";
    config->format = {"module", "1.3.12.0", "plugin"};
    // The example texts are what the methods' own writers give for empty input.
    const std::string emptyList = json::to_json(std::set<format::Config, ByTypeAndDescription>());
    const std::string emptyMap = json::to_json(std::map<std::string, std::string>());
    // Each row gives type, description, example data and example result, so "config" has [] as its
    // result and "setProfile" has {} as its data.
    config->methods = {
        {"cache", cacheDescription, "", ""},
        {"close", closeDescription, "", ""},
        {"config", configDescription, "", emptyList},
        {"echo", echoDescription, "", ""},
        {"handshake", handshakeDescription, "", System::handshakeText},
        {"ipConfig", ipConfigDescription, emptyList, ""},
        {"lastError", lastErrorDescription, "", ""},
        {"setProfile", setProfileDescription, emptyMap, ""},
    };
    return config;
}

format::HostAddress hostAddress(const QHostAddress &address)
{
    // All four members are strings, so the order here must follow HostAddress; a swap would still
    // compile and put a text under the wrong key.
    return {boolToString(address.isLoopback()),
            boolToString(address.isMulticast()),
            address.scopeId().toStdString(),
            address.toString().toStdString()};
}

std::string networkInterfaces()
{
    // The order starts with the up flag as text, and "false" sorts before "true", so interfaces
    // that are down are listed first.
    std::set<format::NetworkInterface> interfaces;
    for (const QNetworkInterface &platform : QNetworkInterface::allInterfaces()) {
        const auto flags = platform.flags();
        format::NetworkInterface item;
        item.valid = boolToString(platform.isValid());
        item.up = boolToString(flags.testFlag(QNetworkInterface::IsUp));
        item.running = boolToString(flags.testFlag(QNetworkInterface::IsRunning));
        item.loopBack = boolToString(flags.testFlag(QNetworkInterface::IsLoopBack));
        item.pointToPoint = boolToString(flags.testFlag(QNetworkInterface::IsPointToPoint));
        item.name = platform.name().toStdString();
        item.humanReadableName = platform.humanReadableName().toStdString();
        item.hardwareAddress = platform.hardwareAddress().toStdString();
        for (const QNetworkAddressEntry &entry : platform.addressEntries()) {
            // An entry keeps all three parts even when the system gives no netmask or broadcast;
            // the address text of that part is then empty.
            item.networkAddressEntries.insert({hostAddress(entry.ip()),
                                               hostAddress(entry.netmask()),
                                               hostAddress(entry.broadcast())});
        }
        // Elements of a set are const, so the item must be complete, address entries included,
        // before it goes in.
        interfaces.insert(std::move(item));
    }
    return json::to_json(interfaces);
}

} // namespace

System::System()
    : Module(makeDescriptor())
{}

System::~System() = default;

ISystem *System::system()
{
    // The interface is a base of this same object, so the pointer is good exactly as long as the
    // module lives.
    return this;
}

IHandler *System::handler()
{
    return this;
}

boost::shared_ptr<format::Config> System::descriptor()
{
    return makeDescriptor();
}

std::string System::type()
{
    return Module::config()->type;
}

IHandler::MethodRegistry System::methodRegistry()
{
    // The config and cache functions capture this, so the table must not be used after the module
    // is destroyed. The close function spells out its return type because a body that only throws
    // would deduce void.
    return {
        {"handshake",
         [](const boost::shared_ptr<format::Message> &) { return std::string(handshakeText); }},
        // The request's data is not needed after the method: it becomes the result without a copy.
        {"echo",
         [](const boost::shared_ptr<format::Message> &request) {
             // The pointer is const but the message is not, so the move really takes the text. The
             // deduced return type is std::string, not a reference, so the result outlives the
             // request.
             return std::move(request->method.data);
         }},
        {"lastError", [](const boost::shared_ptr<format::Message> &) { return lastErrorText(); }},
        {"config",
         [this](const boost::shared_ptr<format::Message> &) { return installedConfigs(); }},
        {"ipConfig",
         [](const boost::shared_ptr<format::Message> &) { return networkInterfaces(); }},
        {"cache",
         [this](const boost::shared_ptr<format::Message> &request) {
             return switchCache(request->method.data);
         }},
        {"close",
         [](const boost::shared_ptr<format::Message> &) -> std::string {
             // The application error that ends the session: the dispatcher answers nothing
             // and the transport stops.
             BOOST_THROW_EXCEPTION(exception::ApplicationException(20002));
         }},
    };
}

std::string System::installedConfigs() const
{
    // The lock keeps the session alive until the list is written. Without a session the result is
    // empty text, not [].
    const boost::shared_ptr<Session> session = sessionReference().lock();
    if (!session) {
        return {};
    }
    // The user configuration, then the metadata descriptor of every module the host attached,
    // each shared descriptor once.
    std::set<boost::shared_ptr<format::Config>> shared;
    // A null result leaves out the user configuration, and the modules are still listed.
    if (auto user = format::loadConfig(PathRegistry::currentConfigFile())) {
        shared.insert(std::move(user));
    }
    for (const auto &[type, entry] : session->loader().entries()) {
        (void)type;
        // Both are required: an entry without a module is not listed, and a null config would be
        // dereferenced below.
        if (entry.module && entry.config) {
            shared.insert(entry.config);
        }
    }
    // The first set is ordered by pointer value, which says nothing about content; copying into
    // this one gives a stable order such as core, crypto, system. Of two descriptors equal in type
    // and description, the one inserted first stays.
    std::set<format::Config, ByTypeAndDescription> descriptors;
    for (const auto &config : shared) {
        descriptors.insert(*config);
    }
    return json::to_json(descriptors);
}

std::string System::switchCache(const std::string &data) const
{
    // Empty data leaves the switch as it is, so it has to be caught before toBool turns it into a
    // value.
    if (data.empty()) {
        return {};
    }
    const bool on = toBool(data);
    if (const boost::shared_ptr<Session> session = sessionReference().lock()) {
        // Called even when the cache is already on, because switching on again forgets the
        // remembered entries; skipping an unchanged value would lose that.
        session->cache().setEnabled(on);
    }
    return {};
}

} // namespace orvalen::plugin::module
