/*
 * Turns a crash dump into a readable stack listing. decode() puts the exception address before the
 * dump's frames, finds the mapping that holds each one through parseMaps(), and groups the
 * addresses by module. symbolise() then runs addr2line once per module, and the results go back to
 * their frames by index, so the listing keeps the stack's order. Where a lookup fails, the address
 * is still printed.
 */
#include "dump_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace orvalen::plugin::tools {

namespace {

// The defaults are what addr2line prints for an unknown address, so a failed run and an unknown
// address read the same.
struct Symbol
{
    std::string function = "??";
    std::string location = "??:0";
};

// Pads with zeros up to `width`: 0x1f with width 8 gives "0000001f", with width 0 just "1f".
std::string hex(std::uint64_t value, int width = 0)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(value));
    return text;
}

// Position-independent files (shared libraries, PIE programs) are looked up by their offset
// from the load base; a fixed-address program by the address itself.
bool isPositionIndependent(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    char header[18] = {};
    // The 18 bytes are the 16 of ELF identification and the two of the file type. A file that
    // cannot be read or is not ELF counts as position-independent.
    if (!file.read(header, sizeof header) || header[0] != 0x7f || header[1] != 'E') {
        return true;
    }
    // Puts the type together with its low byte first: bytes 02 00 give 2, a fixed-address program,
    // and 03 00 give 3, a shared object or PIE.
    const unsigned type = static_cast<unsigned char>(header[16])
                          | static_cast<unsigned>(static_cast<unsigned char>(header[17])) << 8;
    return type != 2; // ET_EXEC
}

// Runs addr2line (no shell) on `addresses` of `module`: two output lines per address.
std::vector<Symbol> symbolise(const std::string &module,
                              const std::vector<std::uint64_t> &addresses)
{
    // Sized up front, so every return, early ones included, hands back one symbol per address.
    std::vector<Symbol> symbols(addresses.size());
    std::vector<std::string> arguments{"addr2line", "-f", "-C", "-e", module};
    for (const auto address : addresses) {
        arguments.push_back("0x" + hex(address));
    }
    // Holds pointers into the strings of `arguments`, so they are taken only once that vector has
    // stopped growing.
    std::vector<char *> argv;
    for (auto &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; its standard output is a duplicate,
    // which does not inherit the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return symbols;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now, so the reading below ends when the child closes its
    // output.
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            output.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        // Waits only after all output is read, as a child blocked on a full pipe would never exit.
        // The exit status is not used.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    ::close(pipeFds[0]);

    std::istringstream lines(output);
    for (auto &symbol : symbols) {
        std::string function;
        std::string location;
        // With too little output, the remaining symbols keep their defaults.
        if (!std::getline(lines, function) || !std::getline(lines, location)) {
            break;
        }
        symbol.function = function;
        symbol.location = location;
    }
    return symbols;
}

} // namespace

std::vector<Mapping> parseMaps(const std::string &maps)
{
    std::vector<Mapping> mappings;
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        std::string offset;
        std::string device;
        std::string inode;
        fields >> range >> permissions >> offset >> device >> inode;
        std::string path;
        // Takes the rest of the line, so a path with spaces stays whole.
        std::getline(fields >> std::ws, path);
        const auto dash = range.find('-');
        // Skips anonymous memory and entries such as [stack], which have no file to look up.
        if (dash == std::string::npos || path.empty() || path[0] != '/') {
            continue;
        }
        try {
            mappings.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                                std::stoull(range.substr(dash + 1), nullptr, 16),
                                std::stoull(offset, nullptr, 16),
                                path});
        } catch (const std::exception &) {
            continue;
        }
    }
    return mappings;
}

void decode(const winapi::MiniDump &dump, std::ostream &out)
{
    out << "thread " << dump.threadId << ", exception code 0x" << hex(dump.exceptionCode, 8)
        << " at 0x" << hex(dump.exceptionAddress, 16) << "\n";

    std::vector<std::uint64_t> frames;
    frames.push_back(dump.exceptionAddress);
    frames.insert(frames.end(), dump.frames.begin(), dump.frames.end());

    const auto mappings = parseMaps(dump.maps);
    std::map<std::string, std::uint64_t> bases;
    for (const auto &mapping : mappings) {
        // A start of 0x7f0010002000 at file offset 0x1000 gives the base 0x7f0010001000. A file
        // has several mappings, and the lowest result is kept.
        const std::uint64_t base = mapping.start - mapping.offset;
        const auto found = bases.find(mapping.path);
        if (found == bases.end() || base < found->second) {
            bases[mapping.path] = base;
        }
    }

    // Frame index -> module and the address to look up in it.
    std::map<std::string, std::vector<std::pair<std::size_t, std::uint64_t>>> byModule;
    std::vector<std::string> modules(frames.size());
    std::vector<std::uint64_t> relative(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The end address is exclusive, so an address on the border belongs to the following
        // mapping.
        const auto mapping = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping &m) {
            return frames[i] >= m.start && frames[i] < m.end;
        });
        if (mapping == mappings.end()) {
            continue;
        }
        modules[i] = mapping->path;
        // With the base 0x7f0010001000, the frame 0x7f0010002345 gives 0x1344 + 1, that is 0x1345.
        // This offset is printed for every module, even where the lookup uses the full address.
        relative[i] = frames[i] - bases[mapping->path];
        const std::uint64_t lookup = isPositionIndependent(mapping->path) ? relative[i] : frames[i];
        byModule[mapping->path].emplace_back(i, lookup);
    }
    std::vector<Symbol> symbols(frames.size());
    for (const auto &[module, entries] : byModule) {
        std::vector<std::uint64_t> addresses;
        for (const auto &entry : entries) {
            addresses.push_back(entry.second);
        }
        const auto found = symbolise(module, addresses);
        // symbolise() keeps the order of its input, so result k belongs to entry k, whose first
        // member is the frame index.
        for (std::size_t k = 0; k < entries.size(); ++k) {
            symbols[entries[k].first] = found[k];
        }
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        out << "#" << i << " 0x" << hex(frames[i], 16);
        // A frame outside all file mappings has no module and is printed as a bare address.
        if (!modules[i].empty()) {
            out << " " << symbols[i].function << " at " << symbols[i].location << " (" << modules[i]
                << "+0x" << hex(relative[i]) << ")";
        }
        out << "\n";
    }
}

} // namespace orvalen::plugin::tools
