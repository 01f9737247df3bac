#include "host_tree.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>

namespace orvalen::plugin::testing {

namespace fs = boost::filesystem;

HostTree::HostTree()
    : folder_(fs::temp_directory_path() / fs::unique_path("host-%%%%-%%%%-%%%%"))
{
    const fs::path built(PLUGIN_BIN_DIR);
    fs::create_directories(folder_ / "modules");
    for (const char *file : {"plugin", "config.json", "style.css"}) {
        fs::copy_file(built / file, folder_ / file);
    }
    for (const char *module : {"libquenby.so", "libbrenna.so"}) {
        fs::copy_file(built / "modules" / module, folder_ / "modules" / module);
    }
    // The crypto and token modules, when built; the vendor libraries are not shipped.
    for (const char *module : {"libveldra.so", "libtalvik.so", "libmorvel.so", "liborrin.so"}) {
        if (fs::exists(built / "modules" / module)) {
            fs::copy_file(built / "modules" / module, folder_ / "modules" / module);
        }
    }
}

HostTree::~HostTree()
{
    boost::system::error_code ignored;
    fs::remove_all(folder_, ignored);
}

fs::path HostTree::program() const
{
    return folder_ / "plugin";
}

Frames splitFrames(const std::string &output)
{
    Frames frames;
    std::size_t at = 0;
    while (output.size() - at >= 4) {
        const auto *p = reinterpret_cast<const unsigned char *>(output.data() + at);
        const std::uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
        if (output.size() - at - 4 < length) {
            break;
        }
        frames.bodies.push_back(output.substr(at + 4, length));
        at += 4 + length;
    }
    frames.rest = output.substr(at);
    return frames;
}

std::string frame(const std::string &body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out{char(length & 0xFF),
                    char(length >> 8 & 0xFF),
                    char(length >> 16 & 0xFF),
                    char(length >> 24 & 0xFF)};
    return out + body;
}

} // namespace orvalen::plugin::testing
