#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvalen::plugin::testing {

/// Whether `bytes` decode as UTF-8 without a single invalid sequence (glibc's iconv decides:
/// no surrogates, no overlong forms, nothing past U+10FFFF).
bool decodesAsUtf8(std::string_view bytes);

/// What is wrong with the frames of one reply, in their order; empty when nothing is. Each
/// frame must be valid UTF-8 and exactly RapidJSON's compact writing of its own JSON value; a
/// reply cut into chunks must be cut as the host has always cut one: every chunk the same
/// message but for its number and its share of the result, the result shared out greedily
/// between UTF-8 sequences so that no chunk's text passes 0xFFFFF bytes, the room for the
/// number being that of the widest chunk number.
std::string replyFramesFault(const std::vector<std::string> &bodies);

} // namespace orvalen::plugin::testing
