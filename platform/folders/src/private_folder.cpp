/*
 * Examines and creates folder chains level by level, so that a link or a folder open to others is
 * noticed at any depth below the root. chainState and makeChain share one walk, eachLevel, and
 * differ only in what they do at each level: the first just looks, the second creates and then
 * looks. The walk stops at the first level that is not private, so nothing is created below a
 * refused folder. Parents above the root are created when missing but are not held to the rule.
 */
#include "folders/private_folder.h"

#include <cerrno>
#include <cstddef>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::folders {

namespace {

// Visits the root, then each deeper level of `relative` (empty and "." elements skipped)
// while every level so far is private; the first other state ends the walk.
template <class Visit>
FolderState eachLevel(const std::string &root, const std::string &relative, Visit &&visit)
{
    // For root "/r" and relative "a//./b" the visits are "/r", "/r/a" and "/r/a/b".
    std::string path = root;
    FolderState state = visit(path);
    std::size_t start = 0;
    while (state == FolderState::Private && start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        const std::string level = relative.substr(start, end - start);
        start = end + 1;
        if (level.empty() || level == ".") {
            continue;
        }
        if (level == "..") {
            // A ".." could lead out of the root, so the walk is refused instead of resolving it.
            return FolderState::Unreadable;
        }
        path += "/" + level;
        state = visit(path);
    }
    return state;
}

bool makeParents(const std::string &folder)
{
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        return true;
    }
    const std::string parent = folder.substr(0, slash);

    struct stat info
    {};

    // stat follows links, unlike the check of the folders themselves: a parent may be a link to a
    // folder.
    if (::stat(parent.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    // Recursion makes the topmost missing parent first. EEXIST means that someone else created it
    // in the meantime.
    return errno == ENOENT && makeParents(parent)
           && (::mkdir(parent.c_str(), 0700) == 0 || errno == EEXIST);
}

} // namespace

FolderState folderState(const std::string &folder)
{
    // "link/" would name the link's target: the folder's own entry is examined.
    std::string own = folder;
    // Stops at one character so that "/" stays "/".
    while (own.size() > 1 && own.back() == '/') {
        own.pop_back();
    }

    struct stat info
    {};

    if (::lstat(own.c_str(), &info) != 0) {
        return errno == ENOENT ? FolderState::Missing : FolderState::Unreadable;
    }
    if (S_ISLNK(info.st_mode)) {
        return FolderState::Link;
    }
    if (!S_ISDIR(info.st_mode)) {
        return FolderState::NotFolder;
    }
    if (info.st_uid != ::geteuid()) {
        return FolderState::OtherOwner;
    }
    // Mode 0755 passes, 0775 does not.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return FolderState::OthersWrite;
    }
    return FolderState::Private;
}

FolderState chainState(const std::string &root, const std::string &relative)
{
    return eachLevel(root, relative, [](const std::string &path) { return folderState(path); });
}

FolderState makeChain(const std::string &root, const std::string &relative)
{
    if (root.empty()) {
        return FolderState::Unreadable;
    }
    if (folderState(root) == FolderState::Missing && !makeParents(root)) {
        return FolderState::Unreadable;
    }
    return eachLevel(root, relative, [](const std::string &path) {
        // EEXIST says only that something is there, possibly a link or a file, so folderState
        // judges it afterwards.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return errno == ENOENT ? FolderState::Missing : FolderState::Unreadable;
        }
        return folderState(path);
    });
}

namespace {

struct StateWords
{
    const char *name;
    const char *refusal;
};

// In the order of FolderState.
const StateWords words[] = {
    {"private", "is private"},
    {"missing", "is missing"},
    {"link", "is a symbolic link"},
    {"not-folder", "is not a folder"},
    {"other-owner", "belongs to another user"},
    {"others-write", "may be written by other users"},
    {"unreadable", "cannot be examined"},
};

const StateWords &wordsOf(FolderState state)
{
    const auto index = static_cast<std::size_t>(state);
    // A value outside the table gets the words of the last entry, "unreadable".
    return index < std::size(words) ? words[index] : words[std::size(words) - 1];
}

} // namespace

const char *refusal(FolderState state)
{
    return wordsOf(state).refusal;
}

const char *stateName(FolderState state)
{
    return wordsOf(state).name;
}

} // namespace orvalen::plugin::folders
