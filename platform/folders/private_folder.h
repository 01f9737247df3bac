#pragma once

#include <string>

/// The rule for every folder in which the stand-ins and the host keep keys, certificates,
/// tokens, secrets or the registry: a real folder (a symbolic link is never followed), owned
/// by the effective user, that nobody else may write. A folder that breaks it is neither read
/// nor written. Shared by the stand-ins, which include nothing of the host's libraries.
namespace orvalen::plugin::folders {

/// What the rule finds at one path.
enum class FolderState {
    Private,     ///< a folder of the user that nobody else may write
    Missing,     ///< nothing there (yet)
    Link,        ///< a symbolic link
    NotFolder,   ///< a file or another kind of entry
    OtherOwner,  ///< a folder of another user
    OthersWrite, ///< a folder that the group or other users may write
    Unreadable,  ///< its state cannot be had (a search permission missing, a name too long)
};

/// The state of `folder` itself, without following a symbolic link.
FolderState folderState(const std::string &folder);

/// `root`'s state, then that of each folder level of `relative` (a path below the root, empty
/// for the root alone): the first level that is not private, Missing when a level is missing
/// (nothing lies below it), Private when every level is.
FolderState chainState(const std::string &root, const std::string &relative);

/// Creates the missing parents of `root`, `root` and each level of `relative` below it, each
/// made with mode 0700, and answers `chainState` of the result.
FolderState makeChain(const std::string &root, const std::string &relative);

/// True for the states in which a folder may be used: private, or missing (then made 0700).
inline bool usable(FolderState state)
{
    return state == FolderState::Private || state == FolderState::Missing;
}

/// Why a folder in `state` is refused, as the end of a sentence ("is a symbolic link").
const char *refusal(FolderState state);

/// The state as one word for traces: "private", "missing", "link", "not-folder",
/// "other-owner", "others-write", "unreadable".
const char *stateName(FolderState state);

} // namespace orvalen::plugin::folders
