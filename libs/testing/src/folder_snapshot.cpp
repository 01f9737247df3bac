/*
 * Walks a folder tree to record its state for comparison or to change its owner. Both walks act on
 * links themselves, not on their targets, and stop at the first iteration error.
 */
#include "testing/folder_snapshot.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::testing {

std::map<std::string, std::string> folderSnapshot(const boost::filesystem::path &folder)
{
    std::map<std::string, std::string> entries;
    boost::system::error_code error;
    for (boost::filesystem::recursive_directory_iterator it(folder, error), end;
         !error && it != end;
         it.increment(error)) {
        struct stat info
        {};

        if (::lstat(it->path().c_str(), &info) != 0) {
            continue;
        }
        // A regular file of mode 0644 owned by user 1000 gives "33188 1000", its type and mode
        // bits in decimal, and its bytes follow directly.
        std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid);
        if (S_ISREG(info.st_mode)) {
            std::ifstream in(it->path().string(), std::ios::binary);
            state.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        entries[it->path().lexically_relative(folder).string()] = state;
    }
    return entries;
}

bool giveTree(const boost::filesystem::path &folder, uid_t user)
{
    bool given = ::lchown(folder.c_str(), user, user) == 0;
    boost::system::error_code error;
    for (boost::filesystem::recursive_directory_iterator it(folder, error), end;
         !error && it != end;
         it.increment(error)) {
        // The call stands before given, so one failure does not keep later entries from being
        // changed.
        given = ::lchown(it->path().c_str(), user, user) == 0 && given;
    }
    return given && !error;
}

} // namespace orvalen::plugin::testing
