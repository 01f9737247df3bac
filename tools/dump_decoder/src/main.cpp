// dump-decoder <file.dmp>: prints the frames of the crashed thread that a crash dump of the
// host holds, with function names and source lines. Run it on the machine that crashed (or
// one with the same program files), since the frames are looked up in those files.
#include "dump_decoder.h"

#include <fstream>
#include <iostream>
#include <iterator>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "Usage: dump-decoder <file.dmp>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto dump = orvalen::plugin::winapi::readMiniDump(bytes);
    if (!dump) {
        std::cerr << argv[1] << ": not a crash dump\n";
        return 1;
    }
    orvalen::plugin::tools::decode(*dump, std::cout);
    return 0;
}
