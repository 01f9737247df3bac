#pragma once

#include <string>
#include <vector>

namespace orvalen::plugin::softtoken {

/// The folder that holds the tokens, and the file operations inside it. Every name that
/// becomes a path component is checked first; files are written whole through a rename.
///
/// Layout: <root>/slots/<slot number>/token.conf and <root>/slots/<slot number>/objects/<id>.obj
class RootFolder final
{
public:
    /// $ORVALEN_SOFTTOKEN_ROOT, else "orvalen-softtoken" in $XDG_DATA_HOME or ~/.local/share.
    static std::string path();

    /// Why the tokens cannot be used: the root or its "slots" folder is a symbolic link, not a
    /// folder, another user's, or writable by others (a word of `folders::stateName`); empty
    /// when they may be (a missing root is made private when a token is made). Nothing is
    /// read from or written into a folder that is not private, at any level below the root.
    static std::string refusal();

    /// The folder of one slot; the slot number is written in decimal.
    static std::string slotFolder(unsigned long slot);

    /// Slot numbers that hold a token.conf, ascending. Entries that are not plain decimal
    /// numbers or are not private folders are ignored; none while the root is refused.
    static std::vector<unsigned long> slots();

    /// Whether a name is a valid object file stem: 16 lower-case hexadecimal digits.
    static bool isObjectName(const std::string &name);

    /// Object file stems of a slot (see isObjectName), sorted.
    static std::vector<std::string> objectNames(unsigned long slot);

    static std::string objectPath(unsigned long slot, const std::string &name);

    /// Creates a folder and its parents with mode 0700; false on failure, or when a level
    /// below the root is then not private (nothing is made below such a level).
    static bool makeFolder(const std::string &folder);

    /// Writes the whole file (mode 0600) through a temporary file and a rename, so that a
    /// reader sees the old or the new content, never a part. False on failure.
    static bool writeFile(const std::string &file, const std::string &bytes);

    /// Reads a regular file (not a symbolic link); false when it cannot be read or lies in a
    /// folder below the root that is not private (as for writing and removing).
    static bool readFile(const std::string &file, std::string &bytes);

    /// Reads what is left of an open descriptor into `bytes`; false on a read error. Does not
    /// close the descriptor.
    static bool readDescriptor(int fd, std::string &bytes);

    static bool removeFile(const std::string &file);

    /// Removes a folder and everything in it.
    static bool removeTree(const std::string &folder);
};

/// An exclusive advisory lock on a file, held for the object's life, so that processes
/// sharing a token change its PIN counters one at a time.
class FileLock final
{
public:
    explicit FileLock(const std::string &file);
    ~FileLock();

    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int descriptor_ = -1;
};

} // namespace orvalen::plugin::softtoken
