#pragma once

#include "softtoken/softtoken.h"

#include <string>
#include <vector>

namespace orvalen::plugin::softtoken {

/// The results to inject, from the file that $ORVALEN_SOFTTOKEN_INJECT names, read again on
/// every call. Each line is
///
///     <library file name or *> <function> <result> [<calls>] [slot=<number>]
///
/// for example "librtpkcs11ecp.so C_Initialize 0xE0" or "* C_Sign 0x6 1"; the result is a
/// number (0x… hexadecimal or decimal), the optional count says for how many more calls the
/// line holds and is written back one lower on each use (0: the line is spent). A line with
/// a slot matches only calls that name that slot (C_GetTokenInfo, C_OpenSession, ...). Blank lines
/// and lines beginning with '#' are comments; any other line that does not have this form is
/// ignored. The first matching line that still holds wins.
class InjectedResults final
{
public:
    /// What a look-up found.
    struct Match final
    {
        bool found = false;
        CK_RV result = CKR_OK;
        /// 1-based numbers of the lines that were ignored as malformed.
        std::vector<unsigned long> ignored;
    };

    /// Looks up a call of `function` in `library` in the file at `path`, using up one call of
    /// a counted line under a lock on the file (so copies and processes share the count). A
    /// file that cannot be read gives no match; a counted line whose new count cannot be
    /// written does not match either.
    /// `slot` is the slot the call names, null for a call that names none.
    static Match take(const std::string &path,
                      const std::string &library,
                      const char *function,
                      const unsigned long *slot);

    /// One line read: false when it is malformed. Comments and blank lines are well formed
    /// with `empty` set.
    struct Line final
    {
        bool empty = false;
        std::string library;
        std::string function;
        CK_RV result = CKR_OK;
        bool counted = false;
        unsigned long calls = 0;
        bool forSlot = false;
        unsigned long slot = 0;
        /// Where the count's digits are in the line, for writing it back.
        std::size_t countAt = 0;
        std::size_t countLength = 0;
    };

    static bool parse(const std::string &text, Line &line);
};

} // namespace orvalen::plugin::softtoken
