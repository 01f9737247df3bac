#include "src/install_config.h"

#include "shared/atomic_file.h"
#include "shared/config_file.h"
#include "shared/path_registry.h"
#include "ui/gui_registry.h"
#include "winapi/trusted_source.h"

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

/// Files placed in the program folder are readable by everyone who runs the program; the
/// per-user files are private.
constexpr mode_t programFileMode = 0644;
constexpr mode_t userFileMode = 0600;

/// A path as Boost writes it to a stream: in double quotes, "&" escaping.
std::string quoted(const fs::path &path)
{
    std::ostringstream out;
    out << path;
    return out.str();
}

/// Writes a resource (or file) to `destination` through the file layer that knows ":/"
/// resources; a source that cannot be read is an error here, not an empty install.
void copyResource(const fs::path &source, const fs::path &destination)
{
    if (!format::copyFile(source, destination)) {
        BOOST_THROW_EXCEPTION(
            std::runtime_error("cannot copy " + quoted(source) + " to " + quoted(destination)));
    }
}

/// Copies a configuration file over another only when it reads as a configuration: a file
/// left empty or cut short is never spread over a good one.
void copyConfigFile(const fs::path &source, const fs::path &destination, mode_t mode)
{
    if (!format::loadConfig(source)) {
        BOOST_THROW_EXCEPTION(std::runtime_error("config file " + quoted(source) + " is missing"));
    }
    copyFileAtomically(source, destination, mode);
}

/// The folder of a path-registry member that raises when its folder is missing; empty then.
fs::path existingResourceDir(fs::path (*member)())
{
    try {
        return member();
    } catch (const std::runtime_error &) {
        return {};
    }
}

/// Why nothing is written into the program folder: empty when this user may write there.
/// A user runs the option on a program that root installed; that user's own files are
/// reset all the same.
std::string programFolderRefusal(const fs::path &programDir)
{
    if (::faccessat(AT_FDCWD, programDir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
        return {};
    }
    const int error = errno;
    return "the program folder " + quoted(programDir) + " is not writable by this user ("
           + std::strerror(error) + ")";
}

void logSkipped(const std::string &what, const fs::path &path, const std::string &refusal)
{
    BOOST_LOG_TRIVIAL(warning) << "skip " << what << " " << quoted(path) << ": " << refusal;
}

void installConfigFile(const fs::path &file,
                       const detail::InstallPaths &paths,
                       const std::string &refusal)
{
    if (!file.empty()) {
        copyConfigFile(file, paths.userConfig, userFileMode);
        if (refusal.empty()) {
            copyConfigFile(file, paths.shippedConfig, programFileMode);
        } else {
            logSkipped("reset of the shipped config file", paths.shippedConfig, refusal);
        }
        BOOST_LOG_TRIVIAL(info) << "reset user config file: " << quoted(paths.userConfig)
                                << " from default config file: " << quoted(paths.shippedConfig);
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "reset config file from resource: " << quoted(paths.configResource);
    copyResource(paths.configResource, paths.userConfig);
    if (refusal.empty()) {
        copyConfigFile(paths.userConfig, paths.shippedConfig, programFileMode);
    } else {
        logSkipped("reset of the shipped config file", paths.shippedConfig, refusal);
    }
}

void installStyle(const detail::InstallPaths &paths, const std::string &refusal)
{
    // The edition follows from the configuration just installed, as the dialogs will see it.
    const auto config = format::loadConfig(paths.userConfig);
    if (!config) {
        BOOST_THROW_EXCEPTION(std::runtime_error("installed config file " + quoted(paths.userConfig)
                                                 + " is missing"));
    }
    const ui::GuiRegistry registry(config->format.category);
    copyResource(registry.impl().styleSheet(), paths.userStyle);
    if (!refusal.empty()) {
        logSkipped("reset of the shipped style file", paths.programStyle, refusal);
        BOOST_LOG_TRIVIAL(info) << "reset user style file: " << quoted(paths.userStyle);
        return;
    }
    copyFileAtomically(paths.userStyle, paths.programStyle, programFileMode);
    BOOST_LOG_TRIVIAL(info) << "reset user style file: " << quoted(paths.userStyle)
                            << " from default style file: " << quoted(paths.programStyle);
}

void installLocalization(const detail::InstallPaths &paths, const std::string &refusal)
{
    if (paths.devLocalization.empty() || !fs::exists(paths.devLocalization)) {
        return;
    }
    if (!refusal.empty()) {
        logSkipped("reset of the localization file", paths.localization, refusal);
        return;
    }
    // The interface loads the translation: one that someone else could have placed is
    // left where it is.
    const winapi::CheckedSource checked = winapi::checkSource(paths.devLocalization);
    if (!checked.refusal.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "localization file " << quoted(paths.devLocalization)
                                   << " is not copied: " << checked.refusal;
        return;
    }
    copyFileAtomically(checked.real, paths.localization, programFileMode);
    BOOST_LOG_TRIVIAL(info) << "reset user localization file: " << quoted(paths.localization)
                            << " from default localization file: " << quoted(paths.devLocalization);
}

void installTokenLibraries(const detail::TokenResource &resource, const fs::path &programDir)
{
    if (resource.dir.empty() || !fs::is_directory(resource.dir)) {
        BOOST_LOG_TRIVIAL(info) << "no token resource dir for " << resource.vendor
                                << (resource.dir.empty() ? std::string()
                                                         : ": " + quoted(resource.dir))
                                << ", nothing to copy";
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "copy token libs to: " << quoted(programDir)
                            << " from token resource dir: " << quoted(resource.dir);
    std::vector<fs::path> entries;
    for (const auto &entry : fs::directory_iterator(resource.dir)) {
        entries.push_back(entry.path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto &source : entries) {
        const auto status = fs::symlink_status(source);
        if (!fs::is_regular_file(status)) {
            BOOST_LOG_TRIVIAL(info) << "skip " << quoted(source) << ", not a regular file";
            continue;
        }
        // The token modules load these libraries: a file that someone else could have
        // placed or changed is not copied. A folder on its way that others control taints
        // every file of the vendor's folder alike, so it is said once and nothing is copied.
        const winapi::CheckedSource checked = winapi::checkSource(source);
        if (!checked.refusal.empty()) {
            const bool folder = checked.refusal.rfind("folder ", 0) == 0;
            BOOST_LOG_TRIVIAL(warning) << (folder ? "token resource dir " + quoted(resource.dir)
                                                  : "token library " + quoted(source))
                                       << " is not copied: " << checked.refusal;
            if (folder) {
                return;
            }
            continue;
        }
        // Only the entry's own name is kept, so every copy lands directly in the program
        // folder; the rename replaces whatever entry has that name without following it.
        copyFileAtomically(checked.real,
                           programDir / source.filename(),
                           static_cast<mode_t>(status.permissions() & fs::all_all));
    }
}

} // namespace

void installConfig(const fs::path &file)
{
    detail::checkConfigOption(file);
    detail::installFiles(file, detail::installPaths());
}

namespace detail {

InstallPaths installPaths()
{
    InstallPaths paths;
    paths.programDir = PathRegistry::thisDir();
    paths.userConfig = PathRegistry::userConfigFile();
    paths.shippedConfig = PathRegistry::defaultConfigFile();
    paths.configResource = PathRegistry::defaultConfigResource();
    paths.userStyle = PathRegistry::userStyleFile();
    paths.programStyle = PathRegistry::defaultStyleFile();
    paths.devLocalization = PathRegistry::devLocalizationFile();
    paths.localization = PathRegistry::localizationFile();
    paths.tokenResources = {
        {"rutoken", existingResourceDir(&PathRegistry::rutokenResourceDir)},
        {"jacarta", existingResourceDir(&PathRegistry::jacartaResourceDir)},
        {"esmart", existingResourceDir(&PathRegistry::esmartResourceDir)},
    };
    return paths;
}

void checkConfigOption(const fs::path &file)
{
    BOOST_LOG_TRIVIAL(info) << "process program option: config " << quoted(file);
    if (file.empty()) {
        return;
    }
    // Only a regular file is read: a folder or a FIFO is named as such, never opened.
    boost::system::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        BOOST_THROW_EXCEPTION(
            std::runtime_error("config file " + quoted(file)
                               + (fs::is_directory(status) ? " is a directory, not a file"
                                                           : " is not a regular file")));
    }
    if (!format::loadConfig(file)) {
        BOOST_THROW_EXCEPTION(
            std::runtime_error("config file " + quoted(file) + " does not exist"));
    }
}

void installFiles(const fs::path &file, const InstallPaths &paths)
{
    ui::initResources();
    const std::string refusal = programFolderRefusal(paths.programDir);
    installConfigFile(file, paths, refusal);
    installStyle(paths, refusal);
    installLocalization(paths, refusal);
    if (!refusal.empty()) {
        logSkipped("copying the token libraries into", paths.programDir, refusal);
        return;
    }
    for (const auto &resource : paths.tokenResources) {
        installTokenLibraries(resource, paths.programDir);
    }
}

void installConfig(const fs::path &file, const InstallPaths &paths)
{
    checkConfigOption(file);
    installFiles(file, paths);
}

} // namespace detail

} // namespace orvalen::plugin
