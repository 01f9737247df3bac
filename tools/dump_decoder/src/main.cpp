// dump-decoder <file.dmp>: prints the frames of the crashed thread that a crash dump of the
// host holds, with function names and source lines. Run it on the machine that crashed (or
// one with the same program files), since the frames are looked up in those files.
#include "dump_decoder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const usage =
    "usage: dump-decoder FILE.dmp\n"
    "Prints the thread, the signal and the frames of the crashed thread of a crash dump that\n"
    "the host wrote into the dumps folder of its data folder, each frame with its function,\n"
    "source file and line (through addr2line) and its module. Run it where the dump was made,\n"
    "or with the same program files: the frames are looked up in them.\n"
    "Options:\n"
    "  --help, -h   this text\n"
    "Exit codes: 0 decoded, 1 the file cannot be read or is no crash dump, 2 a wrong command "
    "line.\n";

/// Why `path` cannot be read as a dump, or empty. A FIFO is refused rather than waited on.
std::string unreadable(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::strerror(errno);
    }

    struct stat status
    {};

    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    return regular ? std::string() : "not a regular file";
}

} // namespace

int main(int argc, char **argv)
{
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "-h")) {
        std::cout << usage;
        return 0;
    }
    if (argc == 2 && first.size() > 1 && first[0] == '-') {
        std::cerr << "dump-decoder: unknown option " << first << "\n" << usage;
        return 2;
    }
    if (argc != 2) {
        std::cerr << "dump-decoder: " << (argc < 2 ? "no dump file given" : "one dump file only")
                  << "\n"
                  << usage;
        return 2;
    }
    const std::string path = first;
    if (const std::string problem = path.empty() ? "no path given" : unreadable(path);
        !problem.empty()) {
        std::cerr << "dump-decoder: cannot open \"" << path << "\": " << problem << "\n";
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "dump-decoder: cannot open \"" << path << "\"\n";
        return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto dump = orvalen::plugin::winapi::readMiniDump(bytes);
    if (!dump) {
        std::cerr << "dump-decoder: \"" << path << "\" is not a crash dump\n";
        return 1;
    }
    orvalen::plugin::tools::decode(*dump, std::cout);
    return 0;
}
