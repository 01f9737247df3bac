/*
 * Keeps the details of the latest error in environment variables that share a name prefix, and
 * renders them as one line of text. Recording or resetting wipes the variables with that prefix
 * before writing message, code and category, so the extra string and the file info have to be set
 * after the error is recorded. The environment is the shared state, and it is read and changed
 * here under an EnvironmentGuard. LastError copies the rendered text when it is constructed.
 */
#include "shared/last_error.h"

#include "environment_guard.h"
#include "shared/application_category.h"
#include "shared/file_info.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace orvalen::plugin {

namespace {

constexpr const char *kMessage = "__ex_msg";
constexpr const char *kCode = "__ex_code";
constexpr const char *kCategory = "__ex_category";
constexpr const char *kString = "__ex_string";
constexpr const char *kFileInfo = "__ex_fileinfo";
constexpr const char kPrefix[] = "__ex_";

// Caller holds the environment lock.
void clearStoreLocked()
{
    // Names are collected first because unsetenv shifts the entries of environ, so a loop that
    // removed while walking would skip some.
    std::vector<std::string> names;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *text = *entry;
        const char *equals = std::strchr(text, '=');
        const size_t length = equals ? static_cast<size_t>(equals - text) : std::strlen(text);
        // The prefix counts without its NUL, as 5 characters: "__ex_code=0" has a name of 9 and
        // matches.
        if (length >= sizeof kPrefix - 1 && std::strncmp(text, kPrefix, sizeof kPrefix - 1) == 0) {
            names.emplace_back(text, length);
        }
    }
    for (const auto &name : names) {
        ::unsetenv(name.c_str());
    }
}

void setVariable(const char *name, const std::string &value)
{
    ::setenv(name, value.c_str(), 1);
}

// Caller holds the environment lock.
const char *variable(const char *name)
{
    // The pointer leads into the environment itself, so the text must be copied before the lock is
    // released.
    return std::getenv(name);
}

std::string quoted(const std::string &text)
{
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    result += '"';
    return result;
}

} // namespace

void resetLastError()
{
    detail::EnvironmentGuard guard;
    clearStoreLocked();
    setVariable(kMessage, exception::applicationCategory().message(0));
    setVariable(kCode, "0");
    setVariable(kCategory, exception::applicationCategory().name());
}

void detail::recordLastError(const std::string &code,
                             const std::string &category,
                             const std::string &message)
{
    detail::EnvironmentGuard guard;
    clearStoreLocked();
    setVariable(kMessage, message);
    setVariable(kCode, code);
    setVariable(kCategory, category);
}

std::string lastErrorText()
{
    detail::EnvironmentGuard guard;
    const auto read = [](const char *name) {
        const char *value = variable(name);
        return std::string(value ? value : "");
    };
    // Code 5, category c, message m, path /a and string x give `5 c 'm':  path: "/a",x`; the
    // second space after the colon is the leading one of fileInfoErrorText.
    std::string text = read(kCode) + " " + read(kCategory) + " '" + read(kMessage) + "'";
    std::vector<std::string> extras;
    if (const char *info = variable(kFileInfo)) {
        extras.emplace_back(info);
    }
    if (const char *extra = variable(kString)) {
        extras.emplace_back(extra);
    }
    if (!extras.empty()) {
        text += ": ";
        for (size_t i = 0; i < extras.size(); ++i) {
            if (i > 0) {
                text += ',';
            }
            text += extras[i];
        }
    }
    return text;
}

void setLastErrorString(const std::string &text)
{
    detail::EnvironmentGuard guard;
    setVariable(kString, text);
}

std::string fileInfoErrorText(const FileInfo &info)
{
    std::string text;
    if (!info.path.empty()) {
        text += " path: " + quoted(info.path);
    }
    if (!info.name.empty()) {
        text += " name: " + quoted(info.name);
    }
    return text;
}

void setLastErrorFileInfo(const FileInfo &info)
{
    // The text is built before the guard is taken, so the lock covers only the write.
    const std::string text = fileInfoErrorText(info);
    detail::EnvironmentGuard guard;
    setVariable(kFileInfo, text);
}

namespace exception {

// The text is fixed here, so errors recorded later do not change what() reports.
LastError::LastError()
    : text_(lastErrorText())
{}

LastError::~LastError() = default;

const char *LastError::what() const noexcept
{
    return text_.c_str();
}

} // namespace exception
} // namespace orvalen::plugin
