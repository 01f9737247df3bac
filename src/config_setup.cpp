/*
 * Brings the user configuration in line with the program at hand: its age, format version,
 * installed providers and dependencies. The outer functions take a session they do not use and
 * pass real paths and provider lists to their namesakes in detail, which work only on what they
 * are given. processConfig changes the configuration in memory step by step, notes what changed,
 * and writes the user file once at the end. Its order matters, because a replaced configuration
 * must still go through the later steps.
 */
#include "src/config_setup.h"

#include "crypto/crypto_core/crypto_registry.h"
#include "shared/config_file.h"
#include "shared/encoding.h"
#include "shared/path_registry.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <set>
#include <stdexcept>
#include <utility>

namespace orvalen::plugin {

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

// The path's native bytes are decoded the way Qt decodes file names, so names outside ASCII reach
// QFileInfo intact.
QString qtPath(const fs::path &path)
{
    return QFile::decodeName(QByteArray(path.c_str()));
}

// An invalid time becomes not_a_date_time, which isOutdated treats as unknown. The result is in
// UTC and whole seconds, so fractions are dropped.
pt::ptime toPtime(const QDateTime &time)
{
    if (!time.isValid()) {
        return pt::not_a_date_time;
    }
    return pt::from_time_t(static_cast<std::time_t>(time.toUTC().toSecsSinceEpoch()));
}

/// Removes the dependencies whose type the shipped configuration does not list; true when
/// one was removed.
bool pruneDependencies(format::Config &config, const format::Config &shipped)
{
    // Only types are compared, not versions. With shipped types a and b and user types a and c, c
    // is removed and the answer is true.
    std::set<std::string> shippedTypes;
    for (const auto &dependency : shipped.dependencies) {
        shippedTypes.insert(dependency.type);
    }
    bool removed = false;
    for (auto it = config.dependencies.begin(); it != config.dependencies.end();) {
        // erase returns the next element, so the iterator advances by itself only when nothing was
        // removed.
        if (shippedTypes.count(it->type) == 0) {
            it = config.dependencies.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

/// Replaces the user configuration by the shipped one after a failed save; logs why when it
/// does not.
void restoreUserConfig(const detail::ConfigSetup &setup)
{
    // With the error code, exists does not throw; a path that cannot be examined counts as not
    // found.
    boost::system::error_code missing;
    if (!fs::exists(setup.shippedConfig, missing)) {
        BOOST_LOG_TRIVIAL(warning)
            << "default config file " << setup.shippedConfig.string() << " not found, "
            << setup.userConfig.string() << " is left as it was";
        return;
    }
    // system_error is caught before its base std::exception; the order decides whether the log
    // blames writing the user file or reading the shipped one.
    try {
        // What is written is what was read and parsed, so a shipped file rewritten meanwhile
        // never leaves half a configuration behind.
        format::copyConfigFile(setup.shippedConfig, setup.userConfig);
    } catch (const std::system_error &e) {
        BOOST_LOG_TRIVIAL(warning) << "restoring " << setup.userConfig.string() << " failed too ("
                                   << e.what() << "), it is left as it was";
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning)
            << "default config file " << setup.shippedConfig.string() << " cannot be read ("
            << e.what() << "), " << setup.userConfig.string() << " is left as it was";
    }
}

} // namespace

// Not every file system records a birth time; without one the result is not_a_date_time.
pt::ptime fileBirthTime(const fs::path &path)
{
    return toPtime(QFileInfo(qtPath(path)).birthTime());
}

pt::ptime fileLastWriteTime(const fs::path &path)
{
    return toPtime(QFileInfo(qtPath(path)).lastModified());
}

std::string providerText(const format::Config::Provider &provider)
{
    std::string text = "provider family: ";
    // The asterisk stands for an empty family in the log only; the configuration keeps the empty
    // string.
    text += provider.family.empty() ? std::string("*") : provider.family;
    text += ", installed providers: [ ";
    for (const auto &entry : provider.installed) {
        text += "{ family: " + entry.family + ", description: " + entry.description + " } ";
    }
    text += " ]";
    return text;
}

std::string dependenciesText(const format::Config &config)
{
    std::string text = "dependencies: [ ";
    for (const auto &dependency : config.dependencies) {
        text += "{ type: " + dependency.type + ", version: " + dependency.version + " } ";
    }
    text += " ]";
    return text;
}

// Keeps the previous family while an installed provider still has it, and otherwise takes the
// first installed entry. With entries 1 and 3 in that order, previous 3 stays 3 and previous 2
// becomes 1. With nothing installed the previous family survives, so a provider that comes back
// later finds its choice unchanged.
std::string resolveProviderFamily(const std::string &previousFamily,
                                  const format::Config::Provider &installed)
{
    if (installed.installed.empty()) {
        return previousFamily;
    }
    for (const auto &entry : installed.installed) {
        if (entry.family == previousFamily) {
            BOOST_LOG_TRIVIAL(info) << "restore provider family to: " << previousFamily;
            return previousFamily;
        }
    }
    const std::string family = installed.installed.begin()->family;
    BOOST_LOG_TRIVIAL(info) << "prev provider family " << previousFamily
                            << " obsolete, change to: " << family;
    return family;
}

format::Config::Provider collectInstalledProviders(const boost::weak_ptr<Session> &)
{
    return detail::collectInstalledProviders(installedProviders());
}

format::Config::Provider actualProvider(const boost::weak_ptr<Session> &,
                                        const format::Config::Provider &previous)
{
    return detail::actualProvider(installedProviders(), previous);
}

bool isUserConfigOutdated()
{
    return detail::isUserConfigOutdated(PathRegistry::thisDir(), PathRegistry::userConfigFile());
}

void processConfig(const boost::shared_ptr<Session> &, boost::shared_ptr<format::Config> &config)
{
    detail::processConfig(config, detail::configSetup());
}

namespace detail {

// The provider list is stored as a function, not as a result, so the providers are queried only
// when processConfig calls it.
ConfigSetup configSetup()
{
    ConfigSetup setup;
    setup.programDir = PathRegistry::thisDir();
    setup.userConfig = PathRegistry::userConfigFile();
    setup.shippedConfig = PathRegistry::defaultConfigFile();
    setup.providers = &plugin::installedProviders;
    setup.save = &format::saveConfig;
    return setup;
}

// The comparison is strict: a file written at 09:59:59 is outdated for a directory created at
// 10:00:00, one written at 10:00:00 is not. An unknown time on either side means not outdated, so
// a missing user file or birth time never triggers a replacement.
bool isOutdated(const pt::ptime &programDirCreated, const pt::ptime &userConfigWritten)
{
    return !programDirCreated.is_special() && !userConfigWritten.is_special()
           && userConfigWritten < programDirCreated;
}

bool isUserConfigOutdated(const fs::path &programDir, const fs::path &userConfig)
{
    return isOutdated(fileBirthTime(programDir), fileLastWriteTime(userConfig));
}

// The family is the vendor number as decimal text, the form that resolveProviderFamily compares
// with the stored one. The result's own family is just the first entry's, or empty when nothing
// qualifies.
format::Config::Provider collectInstalledProviders(const std::vector<InstalledProvider> &providers)
{
    format::Config::Provider result;
    for (const auto &provider : providers) {
        const auto info = crypto::CryptoRegistry::providerInfo(wideToUtf8(provider.name));
        // Only providers the system supports count, and token models are not providers.
        if (!info || info->hardware != 0) {
            continue;
        }
        result.installed.insert(format::Config::Provider::Installed{
            std::to_string(info->vendor), provider.description.value_or(std::string())});
    }
    if (!result.installed.empty()) {
        result.family = result.installed.begin()->family;
    }
    return result;
}

// The installed list always comes fresh from the given providers; only the family is carried over
// from the previous state, through resolveProviderFamily.
format::Config::Provider actualProvider(const std::vector<InstalledProvider> &providers,
                                        const format::Config::Provider &previous)
{
    const auto current = collectInstalledProviders(providers);
    format::Config::Provider actual;
    actual.family = resolveProviderFamily(previous.family, current);
    actual.installed = current.installed;
    return actual;
}

// Updates the configuration in place and may point the caller's pointer at a new object, so
// references into the old one must not be kept across the call. Throws invalid_argument on an
// empty pointer; a failed save is logged and does not throw.
void processConfig(boost::shared_ptr<format::Config> &config, const ConfigSetup &setup)
{
    if (!config) {
        BOOST_THROW_EXCEPTION(std::invalid_argument("processConfig: no configuration"));
    }
    BOOST_LOG_TRIVIAL(info) << "process relevance config.json.user";
    bool replaced = false;
    if (isUserConfigOutdated(setup.programDir, setup.userConfig)) {
        BOOST_LOG_TRIVIAL(info) << "update config.json.user";
        if (auto shipped = format::loadConfig(setup.shippedConfig)) {
            // The user's provider section is the one part that survives the replacement. It has to
            // move over before the next line lets go of the old object.
            shipped->provider = std::move(config->provider);
            config = std::move(shipped);
            replaced = true;
        } else {
            BOOST_LOG_TRIVIAL(warning) << "default config file " << setup.shippedConfig.string()
                                       << " not found, keep config.json.user";
        }
    }

    BOOST_LOG_TRIVIAL(info) << "process version info in config file";
    BOOST_LOG_TRIVIAL(info) << "prev version " << config->format.version;
    const std::string &hostVersion = format::coreDescriptor.format.version;
    const bool versionChanged = config->format.version != hostVersion;
    if (versionChanged) {
        config->format.version = hostVersion;
    }

    BOOST_LOG_TRIVIAL(info) << "process provider info in config file";
    BOOST_LOG_TRIVIAL(info) << "prev " << providerText(config->provider);
    // After a replacement this still sees the user's previous family, as the section was moved
    // over above. Without a provider function the list is empty and the family stays.
    auto provider = actualProvider(
        setup.providers ? setup.providers() : std::vector<InstalledProvider>(), config->provider);
    const bool providerChanged = provider != config->provider;
    if (providerChanged) {
        config->provider = std::move(provider);
    }

    BOOST_LOG_TRIVIAL(info) << "process dependencies info in config file";
    BOOST_LOG_TRIVIAL(info) << "prev " << dependenciesText(*config);
    bool dependencyRemoved = false;
    // The shipped file is loaded here whether or not the configuration was replaced, since a
    // current user file can also hold dependency types that are no longer shipped.
    if (const auto shipped = format::loadConfig(setup.shippedConfig)) {
        dependencyRemoved = pruneDependencies(*config, *shipped);
    } else {
        BOOST_LOG_TRIVIAL(warning) << "default config file " << setup.shippedConfig.string()
                                   << " not found, dependencies are not checked";
    }

    // When no step changed anything, the user file is not written at all.
    if (replaced || versionChanged || providerChanged || dependencyRemoved) {
        BOOST_LOG_TRIVIAL(warning) << "save actual config to " << setup.userConfig.string();
        // A missing save function counts as a failed save and leads to the restore as well.
        const bool saved = setup.save && setup.save(config, setup.userConfig);
        if (!saved) {
            // This run goes on with the configuration in memory. The user file is restored from
            // the shipped one only when that one reads as a configuration; a restore that
            // cannot be written either leaves the user file as it was.
            BOOST_LOG_TRIVIAL(warning) << "saving config to " << setup.userConfig.string()
                                       << " failed, restore from " << setup.shippedConfig.string();
            restoreUserConfig(setup);
        }
    }

    // These lines describe the configuration in memory, which can differ from the user file after
    // a failed save.
    BOOST_LOG_TRIVIAL(info) << "current version " << config->format.version;
    BOOST_LOG_TRIVIAL(info) << "current " << providerText(config->provider);
    BOOST_LOG_TRIVIAL(info) << "current " << dependenciesText(*config);
}

} // namespace detail

} // namespace orvalen::plugin
