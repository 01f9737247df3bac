#pragma once

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

/// A fresh mode-0700 folder beside the test program, removed with the object. Installer
/// scripts are only run from folders nobody else may write, all the way up to "/"; the
/// private home lies under the shared temporary folder, which everyone may write.
class TrustedFolder final
{
public:
    TrustedFolder()
    {
        const auto beside = boost::filesystem::read_symlink("/proc/self/exe").parent_path();
        std::string pattern = (beside / "installer-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        path_ = buffer.data();
    }

    ~TrustedFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }

    TrustedFolder(const TrustedFolder &) = delete;
    TrustedFolder &operator=(const TrustedFolder &) = delete;

    const boost::filesystem::path &path() const { return path_; }

    /// Writes an executable script of mode 0755 at `name` inside the folder.
    boost::filesystem::path script(const std::string &name, const std::string &body) const
    {
        const auto file = path_ / name;
        std::ofstream(file.string()) << "#!/bin/sh\n" << body;
        ::chmod(file.c_str(), 0755);
        return file;
    }

private:
    boost::filesystem::path path_;
};
