/*
 * Binds the module description structures to JSON and builds the descriptor of the core module
 * itself. Each structure has one jsonIo template that lists its keys and fields, and the same list
 * serves both the reader and the writer, so the two directions can't drift apart. Nested
 * structures are bound by their own overloads.
 */
#include "shared/config.h"

#include "shared/json_binding.h"

namespace orvalen::plugin::format {

namespace {

namespace keys {
// Several structures share a key: type is used by the config, its dependencies and its methods.
// Changing a string here changes all of them, and files saved with the old key no longer match.
constexpr json::Key type = "type";
constexpr json::Key format = "format";
constexpr json::Key dependencies = "dependencies";
constexpr json::Key methods = "methods";
constexpr json::Key state = "state";
constexpr json::Key provider = "provider";
constexpr json::Key description = "description";
constexpr json::Key version = "version";
constexpr json::Key result = "result";
constexpr json::Key data = "data";
constexpr json::Key family = "family";
constexpr json::Key installed = "installed";
} // namespace keys

Config makeCoreDescriptor()
{
    Config config;
    config.type = "core";
    config.description = "provides core functionality for plugin";
    config.state = "running";
    config.format = Format{"core", PLUGIN_VERSION, "plugin"};
    for (const char *type : {"crypto", "system", "nmh", "rutoken", "jacarta", "esmart"}) {
        config.dependencies.insert(Config::Dependency{type, "0.0.0.0", ""});
    }
    return config;
}

} // namespace

// Built during static initialisation, so initialisers of globals in other source files can't count
// on it being ready.
const Config coreDescriptor = makeCoreDescriptor();

template <class Io>
void jsonIo(Io &io, Config &config)
{
    // Only type and format are bound as mandatory; a field added later should be optional if older
    // files must still load.
    io &json::mandatory(keys::type, config.type) & json::mandatory(keys::format, config.format)
        & json::optional(keys::dependencies, config.dependencies)
        & json::optional(keys::methods, config.methods) & json::optional(keys::state, config.state)
        & json::optional(keys::provider, config.provider)
        & json::optional(keys::description, config.description);
}

template <class Io>
void jsonIo(Io &io, Config::Dependency &dependency)
{
    io &json::mandatory(keys::type, dependency.type) & json::optional(keys::state, dependency.state)
        & json::optional(keys::version, dependency.version);
}

template <class Io>
void jsonIo(Io &io, Config::Method &method)
{
    io &json::mandatory(keys::type, method.type) & json::mandatory(keys::result, method.result)
        & json::optional(keys::data, method.data)
        & json::optional(keys::description, method.description);
}

template <class Io>
void jsonIo(Io &io, Config::Provider &provider)
{
    io &json::optional(keys::family, provider.family)
        & json::optional(keys::installed, provider.installed);
}

template <class Io>
void jsonIo(Io &io, Config::Provider::Installed &installed)
{
    io &json::optional(keys::family, installed.family)
        & json::optional(keys::description, installed.description);
}

// The template bodies are visible only in this source file, so other files link against these
// instantiations. A newly bound structure needs a line for the reader and one for the writer.
template void jsonIo(json::Reader &, Config &);
template void jsonIo(json::Writer &, Config &);
template void jsonIo(json::Reader &, Config::Dependency &);
template void jsonIo(json::Writer &, Config::Dependency &);
template void jsonIo(json::Reader &, Config::Method &);
template void jsonIo(json::Writer &, Config::Method &);
template void jsonIo(json::Reader &, Config::Provider &);
template void jsonIo(json::Writer &, Config::Provider &);
template void jsonIo(json::Reader &, Config::Provider::Installed &);
template void jsonIo(json::Writer &, Config::Provider::Installed &);

} // namespace orvalen::plugin::format
