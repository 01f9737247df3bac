/*
 * Builds hidden names in the target's own folder, so that a later rename between the two stays
 * within one directory.
 */
#include "shared/src/sibling_name.h"

#include <random>

namespace orvalen::plugin::detail {

namespace {

std::string randomSuffix()
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // `sizeof` counts the closing NUL: 37 - 2 = 35, the index of the last of 36 characters.
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
    std::string suffix(10, ' ');
    for (char &c : suffix) {
        c = alphabet[pick(generator)];
    }
    return suffix;
}

} // namespace

boost::filesystem::path siblingName(const boost::filesystem::path &target,
                                    const std::string &ending)
{
    const boost::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : boost::filesystem::path(".");
    // With ".old" the longest name has 1 + 200 + 1 + 10 + 4 = 216 bytes.
    const std::string name = target.filename().string().substr(0, 200);
    return folder / ("." + name + "." + randomSuffix() + ending);
}

} // namespace orvalen::plugin::detail
