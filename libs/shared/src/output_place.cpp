#include "shared/src/output_place.h"

#include "shared/file_info.h"
#include "shared/path_registry.h"
#include "shared/path_rules.h"

#include <exception>

namespace orvalen::plugin::detail {

namespace fs = boost::filesystem;

namespace {

// The chunk store keeps its files in a folder named after the edition inside the private
// temporary folder.
const char *const kChunkStoreFolders[] = {"orvalen.plugin", "civora.plugin"};

} // namespace

bool isChunkStoreFile(const fs::path &path)
{
    if (!path.is_absolute()) {
        return false;
    }
    for (const fs::path &element : path) {
        if (element == "..") {
            return false;
        }
    }
    fs::path temp;
    try {
        temp = PathRegistry::tempDir();
    } catch (const std::exception &) {
        return false;
    }
    for (const char *folder : kChunkStoreFolders) {
        const fs::path root = temp / folder;
        if (path != root && path_rules::isInside(path, root)) {
            return true;
        }
    }
    return false;
}

fs::path outputBeside(const FileInfo &source, const fs::path &path, boost::string_view extension)
{
    // Only the chunk store's own files are temporary; any other path is a plain one.
    if (source.path.empty() || (source.contentEncoding == "temp" && isChunkStoreFile(path))) {
        return {};
    }
    fs::path target = path;
    target.replace_extension(std::string(extension));
    return target;
}

} // namespace orvalen::plugin::detail
