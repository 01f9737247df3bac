#pragma once

#include "wincrypt/wincrypt_types.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// The folder under which the stand-in keeps its installed providers, key containers and
/// certificate stores, and the file operations inside it. Every name that comes from a caller
/// is checked before it becomes a path component, and every path stays under the root.
class RootFolder final
{
public:
    /// The process setting, else the environment variable, else the per-user data folder.
    static boost::filesystem::path path();

    /// Sets the process setting; an empty text removes it.
    static void setPath(const std::string &path);

    /// The installed-provider list.
    static boost::filesystem::path providerList();

    /// Refuses (with `code`) an empty name, one longer than 200 bytes, invalid UTF-8, "/",
    /// "\", "..", a NUL or another control character.
    static void validateName(const std::string &utf8Name, DWORD code);

    /// Refuses (with `code`) an empty text, one longer than 200 bytes, invalid UTF-8, or one
    /// with a control character: what a name kept in a list file may not hold.
    static void validateText(const std::string &utf8Text, DWORD code);

    /// `base` (a folder under the root, checked by `checkFolder`) joined with a validated name;
    /// the result is checked to lie inside the root.
    static boost::filesystem::path
    child(const boost::filesystem::path &base, const std::string &utf8Name, DWORD code);

    /// Refuses (ERROR_ACCESS_DENIED) a folder at or below the root when the root or a folder
    /// level between them is not private: a symbolic link, not a folder, another user's, or
    /// writable by the group or others. Nothing is read from or written into such a folder; a
    /// missing level passes (it is made private when written). Paths outside the root pass.
    static void checkFolder(const boost::filesystem::path &folder);

    /// Creates a folder and its parents with mode 0700; under the root every level must then
    /// be private (ERROR_ACCESS_DENIED otherwise, and nothing is made below a refused level).
    static void makeFolder(const boost::filesystem::path &folder);

    /// Writes a file (mode 0600) through a temporary file and a rename, so that a reader in
    /// another process sees the old or the new content, never a part. Its folder is made
    /// and checked as by `makeFolder`.
    static void writeFile(const boost::filesystem::path &file, const std::string &bytes);

    /// Largest files of each kind that are read: a larger one is no file of that kind.
    static constexpr std::size_t keyFileLimit = std::size_t(64) << 10;
    static constexpr std::size_t certificateFileLimit = std::size_t(1) << 20;
    static constexpr std::size_t propertyFileLimit = std::size_t(1) << 20;
    static constexpr std::size_t providerListLimit = std::size_t(1) << 20;
    static constexpr std::size_t crlFileLimit = std::size_t(64) << 20;

    /// The whole file, from a checked folder (`checkFolder`), never through a symbolic link
    /// (ERROR_ACCESS_DENIED); ERROR_FILE_NOT_FOUND when it cannot be opened,
    /// ERROR_TOO_MANY_OPEN_FILES when the process or the system has no descriptor left for it.
    /// Opening never waits: what is not a regular file (a FIFO, a device, a folder) raises
    /// ERROR_BAD_FILE_TYPE, a file larger than `limit` bytes ERROR_FILE_TOO_LARGE, each with
    /// a line on standard error.
    static std::string readFile(const boost::filesystem::path &file, std::size_t limit);

    /// As `readFile`, but none when the file is not there (removed by another process, say);
    /// a file that is there and cannot be read raises ERROR_ACCESS_DENIED or ERROR_READ_FAULT.
    static boost::optional<std::string> readPresentFile(const boost::filesystem::path &file,
                                                        std::size_t limit);

    /// ERROR_TOO_MANY_OPEN_FILES when `error` says that no descriptor was left.
    static void failWhenOutOfDescriptors(const boost::system::error_code &error);

    /// Names of the sub-folders of a checked folder (`checkFolder`), sorted; none when it does
    /// not exist; ERROR_TOO_MANY_OPEN_FILES when no descriptor is left to read it.
    static std::vector<std::string> subFolders(const boost::filesystem::path &folder);
};

} // namespace orvalen::plugin::wincrypt::standin
