#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <set>
#include <string>

namespace orvalen::plugin {

/// Which host processes of this user have a tray icon to show. A host that has made its icon
/// keeps a file named by its process id in a private folder, holding a lock on it while the
/// icon exists; the file names the display the icon is on. A host that ended or was killed
/// holds no lock, so its file counts for nothing, whatever is left of it.
class TrayMark final
{
public:
    /// The folder of the marks: "tray" in the private temporary folder.
    static boost::filesystem::path defaultFolder();

    /// The display this process shows its windows on ($DISPLAY, else $WAYLAND_DISPLAY).
    static std::string currentDisplay();

    /// Sets no mark yet.
    TrayMark(boost::filesystem::path folder, std::string display);
    /// Removes the mark.
    ~TrayMark();

    TrayMark(const TrayMark &) = delete;
    TrayMark &operator=(const TrayMark &) = delete;

    /// Sets or removes this process's mark. A mark that cannot be written is logged; the
    /// process then counts as one without an icon.
    void set(bool hasIcon);

    bool isSet() const { return fd_ >= 0; }

    const boost::filesystem::path &folder() const { return folder_; }

    /// The ids of `pids` whose processes hold a mark in `folder` for `display`. Never raises.
    static std::set<std::int64_t> withIcon(const boost::filesystem::path &folder,
                                           const std::string &display,
                                           const std::set<std::int64_t> &pids);

private:
    boost::filesystem::path file() const;

    boost::filesystem::path folder_;
    std::string display_;
    int fd_ = -1;
};

} // namespace orvalen::plugin
