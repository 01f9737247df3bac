#pragma once

#include "softtoken/softtoken.h"

#include <string>
#include <utility>

namespace orvalen::plugin::softtoken {

/// One call into the module as the call trace and the injected results see it. Built by the
/// function list's entry points around the real work: the fields describe the arguments
/// (handles, flags, mechanism numbers, attribute types, never a PIN, key or attribute value),
/// `run` answers an injected result or runs the body, and the call's line goes to the trace
/// file ($ORVALEN_SOFTTOKEN_TRACE). Without either variable set the record does nothing.
/// Nothing here throws, and a trace or injection file that cannot be used changes nothing.
class CallRecord final
{
public:
    explicit CallRecord(const char *function) noexcept;

    CallRecord(const CallRecord &) = delete;
    CallRecord &operator=(const CallRecord &) = delete;

    /// A number shown in decimal (slots, handles, counts, user types). The slot is also what
    /// injected results may be limited to.
    CallRecord &number(const char *name, unsigned long value) noexcept;

    /// A number shown in hexadecimal (flags, mechanism and attribute types).
    CallRecord &hex(const char *name, unsigned long value) noexcept;

    /// A word without blanks, as it stands (the state of a refused root folder).
    CallRecord &word(const char *name, const char *value) noexcept;

    /// The mechanism's number and the length of its parameter.
    CallRecord &mechanism(const CK_MECHANISM *mechanism) noexcept;

    /// The types of a template's attributes (never their values).
    CallRecord &
    attributes(const char *name, const CK_ATTRIBUTE *attributes, CK_ULONG count) noexcept;

    /// Whether a PIN was given: "null", "empty" or "given" (never the PIN or its length).
    CallRecord &pin(const char *name, const CK_UTF8CHAR *pin, CK_ULONG length) noexcept;

    /// The injected result of this call if one matches, else the body's; then the trace line.
    template <typename Body>
    CK_RV run(Body &&body) noexcept
    {
        CK_RV rv = CKR_OK;
        if (injected(rv)) {
            finish(rv, true);
            return rv;
        }
        rv = std::forward<Body>(body)();
        finish(rv, false);
        return rv;
    }

private:
    bool injected(CK_RV &rv) noexcept;
    void finish(CK_RV rv, bool injected) noexcept;
    void field(const char *name, const std::string &value) noexcept;

    const char *function_;
    /// The trace file named when the call began; empty without trace.
    std::string tracePath_;
    std::string fields_;
    bool namesSlot_ = false;
    unsigned long slot_ = 0;
};

} // namespace orvalen::plugin::softtoken
