/*
 * Collects the user, host and program names and writes them as a small JSON object, and also
 * reports the kernel release as a four-part version. A source that cannot be read gives empty text
 * or zeros instead of an exception, so the record can still be written. makeClientInfo holds the
 * rules for joining names with a domain and takes its inputs as arguments, apart from the system
 * calls that supply them.
 */
#include "crypto/crypto_core/user_agent.h"

#include "shared/path_registry.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace orvalen::plugin::crypto::tools {

namespace {

std::string environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    // getenv answers null for an unset variable, and a std::string must not be built from null.
    return value ? value : "";
}

// A variable that is set but empty is passed over like an unset one. The password database is
// asked last, by the real user id.
std::string userName()
{
    for (const char *name : {"USER", "LOGNAME"}) {
        std::string value = environmentValue(name);
        if (!value.empty()) {
            return value;
        }
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
        && found->pw_name) {
        // The name points into the local buffer, and the returned string copies it before the
        // buffer goes away.
        return found->pw_name;
    }
    return {};
}

std::string hostName()
{
    char name[256] = {};
    // One byte less than the array is offered, so the zero fill leaves a terminator even when the
    // name is cut.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::string programFileName()
{
    try {
        return PathRegistry::programLocation().filename().string();
    } catch (...) {
        return {};
    }
}

std::string lowerAscii(std::string text)
{
    for (char &c : text) {
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

ClientInfo
makeClientInfo(std::string domain, std::string user, std::string machine, std::string process)
{
    ClientInfo info{std::move(domain), std::move(user), std::move(machine), std::move(process)};
    // "(none)" is what Linux reports when no domain is set, so it is treated like an empty one.
    // With the domain "CORP", user "ann" on "PC1" becomes "CORP\ann" on "PC1.corp".
    if (!info.domain.empty() && info.domain != "(none)") {
        info.user = info.domain + "\\" + info.user;
        info.machine = info.machine + "." + lowerAscii(info.domain);
    }
    return info;
}

ClientInfo clientInfo()
{
    // Linux has no logon domain: the record holds the plain user and host names.
    return makeClientInfo({}, userName(), hostName(), programFileName());
}

std::string dottedVersion(const std::string &release)
{
    unsigned long numbers[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < 4 && at < release.size()) {
        if (!std::isdigit(static_cast<unsigned char>(release[at]))) {
            ++at;
            continue;
        }
        unsigned long value = 0;
        while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at]))) {
            value = value * 10 + static_cast<unsigned long>(release[at] - '0');
            // Holds a part at the 32-bit maximum. With a 64-bit unsigned long the next
            // multiplication by ten then cannot wrap, however many digits follow.
            if (value > 0xFFFFFFFFul) {
                value = 0xFFFFFFFFul;
            }
            ++at;
        }
        numbers[count++] = value;
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "."
           + std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
}

std::string osVersion()
{
    utsname name{};
    if (::uname(&name) != 0) {
        return "0.0.0.0";
    }
    return dottedVersion(name.release);
}

// The domain is not written as a member of its own; it shows only inside the user and pc values.
// The writer escapes the texts, so the backslash in "CORP\ann" is doubled in the output.
void writeUserAgent(std::ostream &out, const ClientInfo &info)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const auto member = [&writer](const char *key, const std::string &value) {
        writer.Key(key);
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    };
    writer.StartObject();
    member("user", info.user);
    member("pc", info.machine);
    member("process", info.process);
    writer.EndObject();
    out.write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
}

} // namespace orvalen::plugin::crypto::tools
