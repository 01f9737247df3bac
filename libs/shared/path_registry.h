#pragma once

#include <boost/filesystem/path.hpp>

namespace orvalen::plugin {

/// The well-known folders and files of the system. Each member computes its value on its first
/// call (thread-safe), keeps it for the rest of the process and hands out copies; a member with
/// a check repeats it on every call and raises `std::runtime_error` with its text when it
/// fails. A first call that raises counts as not done, and the next call tries again.
class PathRegistry final
{
public:
    PathRegistry() = delete;

    /// The running executable (also when asked from a module library).
    static boost::filesystem::path programLocation();
    /// The folder of the executable.
    static boost::filesystem::path thisDir();
    static boost::filesystem::path dataDirName();
    static bool isPerUserInstall();
    /// The data folder, created (mode 0700) on first use; when the computed folder cannot be
    /// created or written, the folder of the same name in the per-user data folder.
    static boost::filesystem::path dataDir();
    /// "./modules" of the program folder when it existed at the first call, else the folder.
    static boost::filesystem::path modulesDir();
    /// The file-name pattern of module libraries.
    static boost::filesystem::path moduleFileMask();
    static boost::filesystem::path userConfigFile();
    static boost::filesystem::path defaultConfigFile();
    /// The user configuration, made on first use as an atomic copy of the shipped one.
    static boost::filesystem::path currentConfigFile();
    static boost::filesystem::path csrDatabaseFile();
    /// The session cache file, kept in the per-user data folder.
    static boost::filesystem::path cacheFile();
    /// The root folder of the CryptoAPI stand-in, made (mode 0700) on first use.
    static boost::filesystem::path system32Dir();
    /// Names the CryptoAPI stand-in's installed-provider list: it exists once a CSP is
    /// installed.
    static boost::filesystem::path advapi32Library();
    static boost::filesystem::path crypt32Library();
    static boost::filesystem::path kernel32Library();
    /// The private per-user temporary folder on disk, "orvalen-plugin/tmp" in $XDG_CACHE_HOME
    /// (else ~/.cache), made with mode 0700; refused unless it is a real folder of this user
    /// that nobody else may enter.
    static boost::filesystem::path tempDir();

    // Members that only the host program uses.
    static boost::filesystem::path logDir();
    static boost::filesystem::path dumpDir();
    static boost::filesystem::path userStyleFile();
    static boost::filesystem::path defaultStyleFile();
    /// The user style file, refreshed on first use from the shipped one when their first lines
    /// differ and the shipped one can be read.
    static boost::filesystem::path currentStyleFile();
    static boost::filesystem::path localizationFile();
    static boost::filesystem::path devLocalizationFile();
    static boost::filesystem::path tokensModulesDir();
    /// The token vendors' libraries in the source tree: "<vendor>/resource/linux/x86_64" under
    /// `tokensModulesDir`; each raises when its folder does not exist.
    static boost::filesystem::path rutokenResourceDir();
    static boost::filesystem::path jacartaResourceDir();
    static boost::filesystem::path esmartResourceDir();
    static boost::filesystem::path defaultConfigResource();
};

} // namespace orvalen::plugin
