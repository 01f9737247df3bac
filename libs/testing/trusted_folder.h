#pragma once

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/// A fresh mode-0755 folder that only its owner may change, all the way up to "/", removed
/// with the object. Installer scripts are only run, and the installer option only copies
/// files, from such folders; the private home lies under the shared temporary folder, which
/// everyone may write, and so may the clone. The
/// folder lies beside the test program when that folder qualifies; else, for root, under a
/// system folder outside the temporary folder; else in the user's own home.
class TrustedFolder final
{
public:
    TrustedFolder()
    {
        std::vector<boost::filesystem::path> candidates{
            boost::filesystem::read_symlink("/proc/self/exe").parent_path()};
        if (::geteuid() == 0) {
            candidates.insert(candidates.end(), {"/var/lib", "/opt", "/usr/local/lib"});

        } else if (const struct passwd *user = ::getpwuid(::geteuid())) {
            candidates.emplace_back(user->pw_dir);
        }

        for (const auto &candidate : candidates) {
            if (onlyOwnerMayChange(candidate)) {
                path_ = makeIn(candidate);
                if (!path_.empty()) {
                    return;
                }
            }
        }
        // None qualifies: the tests see the refusal of the folder beside the test program.
        path_ = makeIn(candidates.front());
        if (path_.empty()) {
            throw std::runtime_error("no folder for installer scripts");
        }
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
    /// Whether `folder` and every folder above it, links resolved, belong to root or to this
    /// user and neither group nor others may write them.
    static bool onlyOwnerMayChange(const boost::filesystem::path &folder)
    {
        boost::system::error_code error;
        auto walked = boost::filesystem::canonical(folder, error);
        if (error) {
            return false;
        }
        for (;; walked = walked.parent_path()) {
            struct stat status
            {};

            if (::lstat(walked.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)
                || (status.st_uid != 0 && status.st_uid != ::geteuid())
                || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                return false;
            }
            if (walked == walked.root_path()) {
                return true;
            }
        }
    }

    /// A fresh folder of mode 0755 inside `folder`; empty when it cannot be made.
    static boost::filesystem::path makeIn(const boost::filesystem::path &folder)
    {
        std::string pattern = (folder / "orvalen-installer-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data()) || ::chmod(buffer.data(), 0755) != 0) {
            return {};
        }
        return buffer.data();
    }

    boost::filesystem::path path_;
};
