#pragma once

#include "winapi/minidump.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orvalen::plugin::tools {

/// One mapped file of the crashed process, from its memory map.
struct Mapping
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::string path;
};

/// The file mappings of a /proc/<pid>/maps text; anonymous and pseudo mappings are left out.
std::vector<Mapping> parseMaps(const std::string &maps);

/// Writes the dump's header line and one line per frame: number, address, function, source
/// location and the module with the address relative to it. Frames outside any mapped file
/// show their address only.
void decode(const winapi::MiniDump &dump, std::ostream &out);

} // namespace orvalen::plugin::tools
