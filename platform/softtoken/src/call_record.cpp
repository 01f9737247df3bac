/*
 * Collects the fields of one call as text, looks up an injected result for it and appends one line
 * to the trace file. The trace path is read when the record is built and decides whether fields
 * are collected at all, while the injection path is read later, when run asks for a result. Fields
 * may be added until finish writes the line, also from inside the body. Errors are swallowed at
 * each step, so that the call itself goes on.
 */
#include "call_record.h"

#include "injected_results.h"
#include "locked_file.h"
#include "vendor_library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace orvalen::plugin::softtoken {

namespace {

/// A template longer than this is shown by its first types and "...".
constexpr CK_ULONG shownTypes = 64;

// An unset variable and an empty one both give an empty text, which callers take as switched off.
std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string hexText(unsigned long value)
{
    // With a 64-bit long the longest text is "0x", 16 digits and the closing null, 19 bytes in
    // all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

} // namespace

CallRecord::CallRecord(const char *function) noexcept
    : function_(function)
{
    try {
        tracePath_ = variable(SOFTTOKEN_TRACE_VARIABLE);
    } catch (...) {
        // An empty path switches the trace off for this call.
        tracePath_.clear();
    }
}

void CallRecord::field(const char *name, const std::string &value) noexcept
{
    if (tracePath_.empty()) {
        return;
    }
    try {
        fields_.append(" ").append(name).append("=").append(value);
    } catch (...) {
        // A field that does not fit in memory is left out of the line.
    }
}

CallRecord &CallRecord::number(const char *name, unsigned long value) noexcept
{
    // Remembered even without a trace, because injected results may be limited to a slot.
    if (std::strcmp(name, "slot") == 0) {
        namesSlot_ = true;
        slot_ = value;
    }
    // Tested before the call to field so that no text is built when there is no trace; building it
    // may throw.
    if (!tracePath_.empty()) {
        try {
            field(name, std::to_string(value));
        } catch (...) {}
    }
    return *this;
}

CallRecord &CallRecord::word(const char *name, const char *value) noexcept
{
    if (!tracePath_.empty()) {
        try {
            field(name, value);
        } catch (...) {}
    }
    return *this;
}

CallRecord &CallRecord::hex(const char *name, unsigned long value) noexcept
{
    if (!tracePath_.empty()) {
        try {
            field(name, hexText(value));
        } catch (...) {}
    }
    return *this;
}

CallRecord &CallRecord::mechanism(const CK_MECHANISM *mechanism) noexcept
{
    if (tracePath_.empty()) {
        return *this;
    }
    if (mechanism == nullptr) {
        field("mechanism", "null");
        return *this;
    }
    hex("mechanism", mechanism->mechanism);
    // A null parameter is shown with length 0, whatever ulParameterLen says.
    return number("parameter", mechanism->pParameter != nullptr ? mechanism->ulParameterLen : 0);
}

CallRecord &
CallRecord::attributes(const char *name, const CK_ATTRIBUTE *attributes, CK_ULONG count) noexcept
{
    if (tracePath_.empty()) {
        return *this;
    }
    try {
        std::string types;
        if (attributes == nullptr) {
            types = count == 0 ? "none" : "null";
        }
        // The loop never reads past shownTypes entries: a template of 70 attributes gives 64 types
        // and then ",...".
        for (CK_ULONG i = 0; attributes != nullptr && i < count && i < shownTypes; ++i) {
            types += (i == 0 ? "" : ",") + hexText(attributes[i].type);
        }
        if (attributes != nullptr && count > shownTypes) {
            types += ",...";
        }
        field(name, types.empty() ? "none" : types);
    } catch (...) {}
    return *this;
}

CallRecord &CallRecord::pin(const char *name, const CK_UTF8CHAR *pin, CK_ULONG length) noexcept
{
    // The nested choice tests the pointer first, so a null PIN with a length is "null", not
    // "given".
    field(name, pin == nullptr ? "null" : length == 0 ? "empty" : "given");
    return *this;
}

bool CallRecord::injected(CK_RV &rv) noexcept
{
    try {
        const std::string path = variable(SOFTTOKEN_INJECT_VARIABLE);
        if (path.empty()) {
            return false;
        }
        // A null slot tells the lookup that this call has named none.
        const auto match = InjectedResults::take(
            path, VendorLibrary::fileName(), function_, namesSlot_ ? &slot_ : nullptr);
        if (!match.ignored.empty()) {
            std::string lines;
            for (const unsigned long line : match.ignored) {
                lines += (lines.empty() ? "" : ",") + std::to_string(line);
            }
            // Joined by commas, as in 3,7, so that the value holds no blank.
            field("ignored-injection-lines", lines);
        }
        if (match.found) {
            rv = match.result;
        }
        return match.found;
    } catch (...) {
        // A failed lookup counts as no match, so run goes on to the body.
        return false;
    }
}

void CallRecord::finish(CK_RV rv, bool injected) noexcept
{
    if (tracePath_.empty()) {
        return;
    }
    // After the library's name a line reads, for example: pid=4711 C_GetSlotInfo slot=2 rv=0x0.
    try {
        std::string line = VendorLibrary::fileName();
        line.append(" pid=")
            .append(std::to_string(::getpid()))
            .append(" ")
            .append(function_)
            .append(fields_)
            .append(" rv=")
            .append(hexText(rv))
            .append(injected ? " injected\n" : "\n");
        // One write of the whole line under the lock: copies and processes sharing the file
        // never interleave their lines.
        LockedFile file(tracePath_, LockedFile::Mode::Append);
        file.write(line);
    } catch (...) {
        // A trace that cannot be written changes nothing.
    }
}

} // namespace orvalen::plugin::softtoken
