/*
 * Answers which keys lie directly below a registry key, reading INI-like text files from a root
 * folder, one file for each view. Only the section headers in square brackets count; the lines
 * between them are passed over. Key names compare without regard to case, while the children keep
 * the spelling of the file. A missing file gives an empty list, the same as a key without
 * children.
 */
#include "winapi/registry.h"

#include "folders/private_folder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>

namespace orvalen::plugin::winapi {

namespace {

std::string lowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return text;
}

std::string withoutTrailingBackslashes(std::string key)
{
    while (!key.empty() && key.back() == '\\') {
        key.pop_back();
    }
    return key;
}

} // namespace

boost::filesystem::path registryRoot(const boost::filesystem::path &dataDir)
{
    const char *root = std::getenv("ORVALEN_REGISTRY_ROOT");
    if (root && *root) {
        return root;
    }
    return dataDir / "registry";
}

std::vector<std::string>
registryChildKeys(const boost::filesystem::path &root, RegistryView view, const std::string &key)
{
    // A folder that others could fill is not read: its keys would be theirs.
    if (!folders::usable(folders::folderState(root.string()))) {
        return {};
    }
    const auto file = root / (view == RegistryView::Native64 ? "registry64.ini" : "registry32.ini");
    std::ifstream in(file.string());
    // The closing backslash keeps the match to whole names: "Software\Foo" finds
    // "[software\foo\Bar]" but not "[Software\Foobar]".
    const std::string parent = lowerAscii(withoutTrailingBackslashes(key)) + "\\";
    std::set<std::string> children;
    std::string line;
    while (in && std::getline(in, line)) {
        // getline leaves the '\r' of a CRLF file, which would hide the closing bracket from the
        // test below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() < 2 || line.front() != '[' || line.back() != ']') {
            continue;
        }
        const std::string section = withoutTrailingBackslashes(line.substr(1, line.size() - 2));
        if (section.size() <= parent.size()
            || lowerAscii(section.substr(0, parent.size())) != parent) {
            continue;
        }
        const std::string rest = section.substr(parent.size());
        // Below "A", the section "A\B\C" gives "B", so a key named only through a deeper section
        // is listed too.
        const std::string child = rest.substr(0, rest.find('\\'));
        if (!child.empty()) {
            children.insert(child);
        }
    }
    return {children.begin(), children.end()};
}

} // namespace orvalen::plugin::winapi
