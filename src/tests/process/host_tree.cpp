/*
 * Gives the process tests a private copy of the built program and the means to run it and read its
 * output. A tree is filled from the build folder when constructed and deleted when destroyed, so
 * the host may change its files freely. Hosts are started without the display variables, either to
 * completion with captured output or as a live process. Captured output is then cut into message
 * bodies by the same length prefix that `frame` puts before a body.
 */
#include "host_tree.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>

namespace orvalen::plugin::testing {

namespace fs = boost::filesystem;

HostTree::HostTree()
    : HostTree(fs::temp_directory_path())
{}

// unique_path replaces each percent sign with a random hexadecimal digit, so trees of tests
// running side by side do not collide.
HostTree::HostTree(const fs::path &parent)
    : folder_(parent / fs::unique_path("host-%%%%-%%%%-%%%%"))
{
    const fs::path built(PLUGIN_BIN_DIR);
    fs::create_directories(folder_ / "modules");
    // These files and the two modules after them are required: copy_file throws when one is
    // missing, and the test fails at construction.
    for (const char *file : {"plugin", "config.json", "style.css"}) {
        fs::copy_file(built / file, folder_ / file);
    }
    for (const char *module : {"libquenby.so", "libbrenna.so"}) {
        fs::copy_file(built / "modules" / module, folder_ / "modules" / module);
    }
    // The crypto and token modules (and the crypto module's working part), when built; the
    // vendor libraries are not shipped.
    for (const char *module :
         {"libveldra.so", "veldra_methods.so", "libtalvik.so", "libmorvel.so", "liborrin.so"}) {
        if (fs::exists(built / "modules" / module)) {
            fs::copy_file(built / "modules" / module, folder_ / "modules" / module);
        }
    }
    // The program and its modules find the host's libraries beside the program.
    copyLibraries();
}

HostTree::~HostTree()
{
    // The error code overload keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ignored;
    fs::remove_all(folder_, ignored);
}

fs::path HostTree::program() const
{
    return folder_ / "plugin";
}

std::pair<std::string, std::string> HostTree::copyLibraries() const
{
    for (const auto &entry : fs::directory_iterator(fs::path(PLUGIN_BIN_DIR))) {
        const std::string name = entry.path().filename().string();
        // The name must begin with lib and hold .so anywhere, so a versioned name such as
        // libx.so.1 counts too. The status follows links, so a link to a library is accepted and
        // arrives as a regular file under the link's name.
        if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos
            && fs::is_regular_file(entry.status())) {
            // The constructor has already copied the libraries once, so a later call must be
            // allowed to overwrite them.
            fs::copy_file(entry.path(), folder_ / name, fs::copy_option::overwrite_if_exists);
        }
    }
    return {"LD_LIBRARY_PATH", folder_.string()};
}

const std::vector<std::string> &displayVariables()
{
    static const std::vector<std::string> names{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    return names;
}

ChildResult runHeadless(const std::string &program,
                        const std::vector<std::string> &arguments,
                        const std::string &input)
{
    // env takes the names out and then executes the program in its own place, so the exit
    // status and the process are the program's.
    std::vector<std::string> command;
    for (const auto &name : displayVariables()) {
        // The command becomes -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM, then the program
        // and its arguments. The options must come first, since env hands everything after the
        // program's name to the program.
        command.insert(command.end(), {"-u", name});
    }
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram("/usr/bin/env", command, input);
}

client::HostProcess::Options headlessHost(const std::string &program,
                                          std::vector<std::string> arguments)
{
    client::HostProcess::Options options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.unsetEnvironment = displayVariables();
    return options;
}

Frames splitFrames(const std::string &output)
{
    Frames frames;
    std::size_t at = 0;
    // `at` does not pass the end of the output, so the unsigned subtraction cannot wrap.
    while (output.size() - at >= 4) {
        const auto *p = reinterpret_cast<const unsigned char *>(output.data() + at);
        // The bytes 2C 01 00 00 give 300. The top byte is widened to unsigned before its shift, so
        // a value of 0x80 or more does not land in the sign bit of an int.
        const std::uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
        if (output.size() - at - 4 < length) {
            break;
        }
        frames.bodies.push_back(output.substr(at + 4, length));
        at += 4 + length;
    }
    // Empty when the output ends exactly after a frame. Otherwise it holds the unfinished frame
    // with its length bytes, if those arrived.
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
