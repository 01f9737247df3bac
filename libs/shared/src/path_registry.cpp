#include "shared/path_registry.h"

#include "environment/process_once.h"
#include "folders/private_folder.h"
#include "shared/atomic_file.h"
#include "shared/config_file.h"
#include "shared/path_rules.h"
#include "shared/src/regular_file.h"
#include "winapi/shlobj.h"

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

#define PLUGIN_PATH_FAILURE(text) BOOST_THROW_EXCEPTION(std::runtime_error(text))

bool pathExists(const fs::path &path)
{
    boost::system::error_code error;
    return fs::exists(path, error);
}

bool isRegularFile(const fs::path &path)
{
    boost::system::error_code error;
    return fs::is_regular_file(path, error);
}

// Asks the shell-folder query for a folder at its default location. The query's result code
// does not count: only whether the path it wrote exists.
fs::path shellFolder(int csidl)
{
    wchar_t buffer[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_DEFAULT, buffer);
    try {
        return fs::path(boost::locale::conv::utf_to_utf<char>(std::wstring(buffer)));
    } catch (const std::exception &) {
        return {};
    }
}

// The first line of a readable regular file (up to its first line feed); none when it cannot
// be read.
boost::optional<std::string> firstLine(const fs::path &path)
{
    try {
        const auto input = detail::openRegularFile(path);
        std::string line;
        std::getline(*input, line);
        if (input->bad()) {
            return boost::none;
        }
        return line;
    } catch (const std::exception &) {
        return boost::none;
    }
}

// The user's home folder: $HOME, else the account's home; empty when neither is known.
std::string homeFolder()
{
    if (const char *home = std::getenv("HOME"); home && *home) {
        return home;
    }
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
        && entry.pw_dir) {
        return entry.pw_dir;
    }
    return {};
}

// Creates one folder level (mode 0700) when missing; raises `text` when that fails.
fs::path createdFolder(const fs::path &folder, const char *text)
{
    if (!pathExists(folder) && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        PLUGIN_PATH_FAILURE(text);
    }
    return folder;
}

// Logs why a folder where keys, certificates or data are kept is not used: it breaks the
// private-folder rule. Another account's folder (a shared installation) is no fault and is
// not logged where `sharedInstall` allows one. Returns whether the folder may be used.
bool logRefusal(const fs::path &folder, const char *what, bool sharedInstall = false)
{
    const folders::FolderState state = folders::folderState(folder.string());
    if (folders::usable(state)) {
        return true;
    }
    if ((sharedInstall && state == folders::FolderState::OtherOwner)
        || !plugin_first_in_process(("refused " + folder.string()).c_str())) {
        return false;
    }
    BOOST_LOG_TRIVIAL(error) << "paths: " << what << " " << folder.string() << " is not used: it "
                             << folders::refusal(state);
    return false;
}

// Why a folder that `chooseDataDir` passed over is not used, as the end of a sentence.
std::string whyNotUsed(const fs::path &folder)
{
    const folders::FolderState state = folders::folderState(folder.string());
    if (state == folders::FolderState::Missing) {
        return "cannot be made";
    }
    if (state == folders::FolderState::Private) {
        return "may not be written by this user";
    }
    return folders::refusal(state);
}

void checkExists(const fs::path &path, const char *text)
{
    if (path.empty() || !pathExists(path)) {
        PLUGIN_PATH_FAILURE(text);
    }
}

} // namespace

namespace anon::internal {

fs::path userAppDataDir()
{
    static const fs::path value = shellFolder(CSIDL_APPDATA);
    checkExists(value, "Не удалось получить путь к userAppData");
    return value;
}

fs::path commonAppDataDir()
{
    static const fs::path value = shellFolder(CSIDL_COMMON_APPDATA);
    checkExists(value, "Не удалось получить путь к commonAppData");
    return value;
}

} // namespace anon::internal

fs::path PathRegistry::programLocation()
{
    static const fs::path value = boost::dll::program_location();
    return value;
}

fs::path PathRegistry::thisDir()
{
    static const fs::path value = programLocation().parent_path();
    if (value.empty()) {
        PLUGIN_PATH_FAILURE("Не удалось получить путь к приложению");
    }
    return value;
}

fs::path PathRegistry::dataDirName()
{
    static const fs::path value = path_rules::dataDirName(programLocation());
    return value;
}

bool PathRegistry::isPerUserInstall()
{
    static const bool value =
        path_rules::isPerUserInstall(programLocation(), anon::internal::userAppDataDir());
    return value;
}

fs::path PathRegistry::dataDir()
{
    static const fs::path value = [] {
        const fs::path computed = path_rules::dataDir(programLocation(),
                                                      anon::internal::userAppDataDir(),
                                                      anon::internal::commonAppDataDir());
        const fs::path fallback =
            path_rules::fallbackDataDir(programLocation(), anon::internal::userAppDataDir());
        const fs::path chosen = path_rules::chooseDataDir(computed, fallback);
        if (chosen != computed) {
            logRefusal(computed, "the data folder", true);
        }
        if (chosen.empty()) {
            logRefusal(fallback, "the data folder");
            BOOST_LOG_TRIVIAL(error)
                << "paths: no data folder can be used: neither " << computed.string() << " nor "
                << fallback.string() << " is a private folder of this user that it may write";
            PLUGIN_PATH_FAILURE("Не удалось получить путь к dataDir");
        }
        if (chosen != computed) {
            BOOST_LOG_TRIVIAL(warning) << "paths: the data folder is " << chosen.string() << ": "
                                       << computed.string() << " " << whyNotUsed(computed);
        }
        if (::access(chosen.c_str(), W_OK | X_OK) != 0) {
            const int error = errno;
            BOOST_LOG_TRIVIAL(warning)
                << "paths: the data folder " << chosen.string() << " may not be written ("
                << std::strerror(error)
                << "): the shipped configuration and style are used, and what needs a write "
                   "there fails";
        }
        return chosen;
    }();
    checkExists(value, "Не удалось получить путь к dataDir");
    return value;
}

fs::path PathRegistry::modulesDir()
{
    static const fs::path value =
        path_rules::modulesDir(thisDir(), pathExists(thisDir() / "./modules"));
    return value;
}

fs::path PathRegistry::moduleFileMask()
{
    return "lib*.so";
}

fs::path PathRegistry::userConfigFile()
{
    static const fs::path value = dataDir() / "config.json.user";
    return value;
}

fs::path PathRegistry::defaultConfigFile()
{
    static const fs::path value = thisDir() / "config.json";
    return value;
}

fs::path PathRegistry::currentConfigFile()
{
    // Whether the user file is there to be read; when it cannot be made (a data folder that
    // may not be written, a full disk) or is no regular file, the process reads the shipped
    // file instead and never writes over it.
    static const bool userFileUsable = [] {
        const fs::path user = userConfigFile();
        if (pathExists(user)) {
            if (isRegularFile(user)) {
                return true;
            }
            BOOST_LOG_TRIVIAL(warning) << "paths: " << user.string()
                                       << " is not a regular file, the shipped configuration "
                                          "is used";
            return false;
        }
        const fs::path shipped = defaultConfigFile();
        if (!isRegularFile(shipped)) {
            PLUGIN_PATH_FAILURE("Не удалось прочитать файл конфигурации");
        }
        try {
            // Only a copy that reads as a configuration becomes the user's: a shipped file
            // cut short (an installer rewriting it now) is not taken over.
            format::copyConfigFile(shipped, user);
        } catch (const std::system_error &e) {
            BOOST_LOG_TRIVIAL(warning) << "paths: " << user.string() << " cannot be made ("
                                       << e.what() << "), the shipped configuration is used";
            return false;
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(warning)
                << "paths: " << shipped.string() << " does not read as a configuration ("
                << e.what() << "), " << user.string() << " is not made from it";
            return false;
        }
        return true;
    }();
    if (!userFileUsable) {
        const fs::path shipped = defaultConfigFile();
        checkExists(shipped, "Не удалось прочитать файл конфигурации");
        return shipped;
    }
    const fs::path value = userConfigFile();
    checkExists(value, "Не удалось прочитать файл конфигурации пользователя");
    return value;
}

fs::path PathRegistry::csrDatabaseFile()
{
    static const fs::path value = dataDir() / "./csr.db";
    return value;
}

fs::path PathRegistry::cacheFile()
{
    static const fs::path value = dataDir() / "./.cache";
    return value;
}

fs::path PathRegistry::system32Dir()
{
    static const fs::path value = shellFolder(CSIDL_SYSTEM);
    checkExists(value, "Не удалось получить путь к system32");
    return value;
}

fs::path PathRegistry::advapi32Library()
{
    // The CryptoAPI stand-in's installed-provider list: missing until a CSP is installed.
    static const fs::path value = system32Dir() / "providers.ini";
    return value;
}

fs::path PathRegistry::crypt32Library()
{
    static const fs::path value = system32Dir() / "crypt32.dll";
    return value;
}

fs::path PathRegistry::kernel32Library()
{
    static const fs::path value = system32Dir() / "kernel32.dll";
    return value;
}

fs::path PathRegistry::tempDir()
{
    static const fs::path value = [] {
        const char *cache = std::getenv("XDG_CACHE_HOME");
        const fs::path folder = path_rules::tempDirLocation(cache ? cache : "", homeFolder());
        if (folder.empty()) {
            BOOST_THROW_EXCEPTION(
                fs::filesystem_error("no home folder for the temporary folder",
                                     boost::system::errc::make_error_code(
                                         boost::system::errc::no_such_file_or_directory)));
        }
        // Missing levels are made with mode 0700; the folder itself must then be a real folder
        // of this user that nobody else may enter.
        path_rules::makeWritableFolder(folder);
        const folders::FolderState state = folders::folderState(folder.string());
        if (state == folders::FolderState::Missing) {
            BOOST_THROW_EXCEPTION(fs::filesystem_error(
                "cannot create the temporary folder",
                folder,
                boost::system::errc::make_error_code(boost::system::errc::permission_denied)));
        }
        if (!path_rules::isPrivateFolder(folder, ::geteuid())) {
            BOOST_THROW_EXCEPTION(fs::filesystem_error(
                std::string("the temporary folder is not private: ")
                    + (state == folders::FolderState::Private ? "others may enter it"
                                                              : folders::refusal(state)),
                folder,
                boost::system::errc::make_error_code(boost::system::errc::permission_denied)));
        }
        return folder;
    }();
    if (!path_rules::isPrivateFolder(value, ::geteuid())) {
        PLUGIN_PATH_FAILURE("Не удалось получить путь к tempDir");
    }
    return value;
}

fs::path PathRegistry::logDir()
{
    static const fs::path value =
        createdFolder(dataDir() / "./logs", "Не удалось получить путь к logDir");
    checkExists(value, "Не удалось получить путь к logDir");
    return value;
}

fs::path PathRegistry::dumpDir()
{
    static const fs::path value =
        createdFolder(dataDir() / "./dumps", "Не удалось получить путь к dumpDir");
    checkExists(value, "Не удалось получить путь к dumpDir");
    return value;
}

fs::path PathRegistry::userStyleFile()
{
    static const fs::path value = dataDir() / "style.css.user";
    return value;
}

fs::path PathRegistry::defaultStyleFile()
{
    static const fs::path value = thisDir() / "style.css";
    return value;
}

fs::path PathRegistry::currentStyleFile()
{
    // Whether the user file is the style to use; when it cannot be refreshed (a data folder
    // that may not be written, a full disk) or is no regular file, the shipped style is.
    static const bool userFileUsable = [] {
        const fs::path user = userStyleFile();
        const fs::path shipped = defaultStyleFile();
        if (pathExists(user) && !isRegularFile(user)) {
            BOOST_LOG_TRIVIAL(warning) << "paths: " << user.string()
                                       << " is not a regular file, the shipped style is used";
            return false;
        }
        // A user file that exists but cannot be read counts as an empty first line.
        const boost::optional<std::string> userLine =
            pathExists(user) ? boost::make_optional(firstLine(user).value_or(std::string()))
                             : boost::none;
        if (path_rules::styleNeedsRefresh(firstLine(shipped), userLine)) {
            try {
                copyFileAtomically(shipped, user);
            } catch (const std::system_error &e) {
                BOOST_LOG_TRIVIAL(warning) << "paths: " << user.string() << " cannot be refreshed ("
                                           << e.what() << "), the shipped style is used";
                return false;
            }
        }
        return true;
    }();
    if (!userFileUsable) {
        const fs::path shipped = defaultStyleFile();
        checkExists(shipped, "Не удалось прочитать файл стилей пользователя");
        return shipped;
    }
    const fs::path value = userStyleFile();
    checkExists(value, "Не удалось прочитать файл стилей пользователя");
    return value;
}

fs::path PathRegistry::localizationFile()
{
    static const fs::path value = thisDir() / "localization.qm";
    return value;
}

fs::path PathRegistry::devLocalizationFile()
{
    static const fs::path value =
        thisDir() / "../../../marrowby/orvalen_plugin/_qtlocalization/localization.qm";
    return value;
}

fs::path PathRegistry::tokensModulesDir()
{
    static const fs::path value = thisDir() / "../../../marrowby/orvalen_plugin/modules/tokens";
    return value;
}

fs::path PathRegistry::rutokenResourceDir()
{
    static const fs::path value = tokensModulesDir() / "rutoken/resource/linux/x86_64";
    checkExists(value, "Не удалось получить путь к директории с ресурсами rutoken");
    return value;
}

fs::path PathRegistry::jacartaResourceDir()
{
    static const fs::path value = tokensModulesDir() / "jacarta/resource/linux/x86_64";
    checkExists(value, "Не удалось получить путь к директории с ресурсами jacarta");
    return value;
}

fs::path PathRegistry::esmartResourceDir()
{
    static const fs::path value = tokensModulesDir() / "esmart/resource/linux/x86_64";
    checkExists(value, "Не удалось получить путь к директории с ресурсами esmart");
    return value;
}

fs::path PathRegistry::defaultConfigResource()
{
    return ":/orvalen_plugin/config.json";
}

} // namespace orvalen::plugin
