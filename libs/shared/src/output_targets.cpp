#include "shared/output_targets.h"

#include "shared/exception.h"

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <sys/stat.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

constexpr int kFileNotWritten = 20024;

/// The resolved folder and the last name of `path`: equal for every spelling of one place
/// (symbolic links to folders, ".", ".." and doubled separators followed). A last name that
/// is a link stays as it is: an output replaces the link, it never writes through it.
fs::path locationOf(const fs::path &path)
{
    boost::system::error_code error;
    const fs::path absolute = fs::absolute(path, fs::current_path(error));
    const fs::path name = absolute.filename();
    if (name.empty() || name == "." || name == "..") {
        const fs::path whole = fs::weakly_canonical(absolute, error);
        return error ? absolute.lexically_normal() : whole;
    }
    const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
    return (error ? absolute.parent_path().lexically_normal() : folder) / name;
}

} // namespace

const OutputTargets::Entry *OutputTargets::find(const fs::path &location,
                                                const std::pair<dev_t, ino_t> *file) const
{
    const auto byLocation = locations_.find(location);
    if (byLocation != locations_.end()) {
        return &byLocation->second;
    }
    if (file != nullptr) {
        const auto byFile = files_.find(*file);
        if (byFile != files_.end()) {
            return &byFile->second;
        }
    }
    return nullptr;
}

void OutputTargets::add(const fs::path &path, bool output)
{
    const fs::path location = locationOf(path);
    std::pair<dev_t, ino_t> file{};
    bool exists = false;

    struct stat info
    {};

    // Followed: a document given by a link is the file it names, and an output whose name is
    // a link to a document would stand for that document.
    if (::stat(path.c_str(), &info) == 0) {
        file = {info.st_dev, info.st_ino};
        exists = true;
    }
    const Entry *taken = find(location, exists ? &file : nullptr);
    if (taken != nullptr && (output || taken->output)) {
        const fs::path &refused = output ? path : taken->spelling;
        const fs::path &other = output ? taken->spelling : path;
        BOOST_LOG_TRIVIAL(error) << "shared: the output " << refused << " would replace the "
                                 << (output && taken->output ? "output " : "document ") << other;
        BOOST_THROW_EXCEPTION(exception::ApplicationException(kFileNotWritten)
                              << exception::Path_(refused.string()));
    }
    const Entry entry{path, output};
    locations_.emplace(location, entry);
    if (exists) {
        files_.emplace(file, entry);
    }
}

void OutputTargets::addDocument(const fs::path &path)
{
    add(path, false);
}

void OutputTargets::addOutput(const fs::path &target)
{
    add(target, true);
}

} // namespace orvalen::plugin
