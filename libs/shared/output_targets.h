#pragma once

#include <boost/filesystem/path.hpp>

#include <map>
#include <utility>

#include <sys/types.h>

namespace orvalen::plugin {

/// The documents a request reads and the files it is to write. An output may be neither one
/// of the documents nor another output, whichever spelling names it: two names are one file
/// when their folders resolve to the same folder (links, ".", ".." and doubled separators
/// followed) and their last names are equal, or when both exist and are the same file (one
/// inode, so a hard link or a symbolic link to it counts too). Checked before anything is
/// written, so a refused request leaves every file as it was.
class OutputTargets final
{
public:
    /// Takes the file at `path` as one that no output may replace. ApplicationException
    /// 20024 naming the output when an output already added is that file.
    void addDocument(const boost::filesystem::path &path);

    /// Takes `target` as the next output. ApplicationException 20024 naming `target` when it
    /// is one of the documents or an output already added.
    void addOutput(const boost::filesystem::path &target);

private:
    struct Entry
    {
        boost::filesystem::path spelling; ///< the name as it was given
        bool output = false;
    };

    /// The entry already taken for the same file as `path`, or null.
    const Entry *find(const boost::filesystem::path &location,
                      const std::pair<dev_t, ino_t> *file) const;

    void add(const boost::filesystem::path &path, bool output);

    std::map<boost::filesystem::path, Entry> locations_;
    std::map<std::pair<dev_t, ino_t>, Entry> files_;
};

} // namespace orvalen::plugin
