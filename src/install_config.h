#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace orvalen::plugin {

/// The installer option: resets the user and shipped configuration from `file` (from the
/// built-in resource when `file` is empty), the style files from the edition's style sheet
/// and the translation file from the source tree, and copies the token vendors' libraries
/// into the program folder. A user who may not write the program folder (a program that
/// root installed) gets the own configuration and style reset all the same; what would go
/// into the program folder is skipped with a warning saying why. The translation and the
/// libraries are copied only from files that nobody but root or the running user could have
/// placed or changed (their folders up to "/" included, no links); any other is left alone
/// with a warning saying why. A `file` that does not exist raises `std::runtime_error` before
/// anything is touched; a file that cannot be parsed raises its parse error; a failed copy
/// raises the error of the copy.
void installConfig(const boost::filesystem::path &file);

namespace detail {

/// A vendor's folder of token libraries; an empty `dir` stands for a folder that is missing.
struct TokenResource
{
    std::string vendor;
    boost::filesystem::path dir;
};

/// The files the installer option writes and reads.
struct InstallPaths
{
    boost::filesystem::path programDir;
    boost::filesystem::path userConfig;
    boost::filesystem::path shippedConfig;
    /// The built-in configuration, used when no file is given.
    boost::filesystem::path configResource;
    boost::filesystem::path userStyle;
    boost::filesystem::path programStyle;
    /// The translation file of the source tree, and its place in the program folder.
    boost::filesystem::path devLocalization;
    boost::filesystem::path localization;
    std::vector<TokenResource> tokenResources;
};

/// The files of this process, from the path registry.
InstallPaths installPaths();

/// Logs the option and reads `file` when given; raises when it does not exist or cannot be
/// parsed.
void checkConfigOption(const boost::filesystem::path &file);

/// Every step after the check.
void installFiles(const boost::filesystem::path &file, const InstallPaths &paths);

/// `checkConfigOption`, then `installFiles`.
void installConfig(const boost::filesystem::path &file, const InstallPaths &paths);

} // namespace detail

} // namespace orvalen::plugin
