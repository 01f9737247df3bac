#pragma once

#include "shared/config.h"
#include "src/installed_providers.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <functional>
#include <string>
#include <vector>

namespace orvalen::plugin {

class Session;

/// Brings the user configuration up to date before the modules are loaded: takes over the
/// shipped `config.json` after a newer installation, stamps the host version, records the
/// installed providers and the provider family, drops dependencies that the shipped file no
/// longer lists, and saves the user file when anything changed. `config` must not be empty;
/// it is updated in place (and replaced by the shipped record after a newer installation).
void processConfig(const boost::shared_ptr<Session> &session,
                   boost::shared_ptr<format::Config> &config);

/// True when the user configuration was last written before the program folder was
/// created, that is before the installation that is running; false when a time is unknown.
bool isUserConfigOutdated();

/// The provider record to keep: the installed providers now, and the previous family when it
/// is still installed (else the smallest installed family).
format::Config::Provider actualProvider(const boost::weak_ptr<Session> &session,
                                        const format::Config::Provider &previous);

/// The installed providers that the known-provider table lists as providers (not token
/// models), as {vendor number, description} entries; the family is the smallest entry's.
format::Config::Provider collectInstalledProviders(const boost::weak_ptr<Session> &session);

/// The family to use: the previous one when nothing is installed or when it is installed,
/// else the first installed family.
std::string resolveProviderFamily(const std::string &previousFamily,
                                  const format::Config::Provider &installed);

/// "provider family: <family or *>, installed providers: [ { family: .., description: .. } ]"
std::string providerText(const format::Config::Provider &provider);

/// "dependencies: [ { type: .., version: .. } ]"
std::string dependenciesText(const format::Config &config);

/// The creation time of a file or folder in UTC, whole seconds; `not_a_date_time` when the
/// file system does not tell it or the path does not exist.
boost::posix_time::ptime fileBirthTime(const boost::filesystem::path &path);

/// The last-modification time of a file or folder in UTC, whole seconds; `not_a_date_time`
/// when unknown.
boost::posix_time::ptime fileLastWriteTime(const boost::filesystem::path &path);

namespace detail {

/// What the configuration set-up works on; the public functions fill it from the path
/// registry and the installed-provider list of the process.
struct ConfigSetup
{
    /// The program folder; its creation time marks the installation.
    boost::filesystem::path programDir;
    boost::filesystem::path userConfig;
    boost::filesystem::path shippedConfig;
    /// The installed providers, asked when the provider record is brought up to date.
    std::function<std::vector<InstalledProvider>()> providers;
    /// Writes the user configuration; false when it could not.
    std::function<bool(const boost::shared_ptr<format::Config> &, const boost::filesystem::path &)>
        save;
};

/// The set-up of the process: the path registry's files, `installedProviders`, `saveConfig`.
ConfigSetup configSetup();

void processConfig(boost::shared_ptr<format::Config> &config, const ConfigSetup &setup);

bool isUserConfigOutdated(const boost::filesystem::path &programDir,
                          const boost::filesystem::path &userConfig);

/// The outdated rule on the two times: both known and the user file written before the
/// program folder was created.
bool isOutdated(const boost::posix_time::ptime &programDirCreated,
                const boost::posix_time::ptime &userConfigWritten);

format::Config::Provider collectInstalledProviders(const std::vector<InstalledProvider> &providers);

format::Config::Provider actualProvider(const std::vector<InstalledProvider> &providers,
                                        const format::Config::Provider &previous);

} // namespace detail

} // namespace orvalen::plugin
