#pragma once

#include <system_error>

namespace orvalen::plugin::exception {

/// The Application error category ("Application", codes 200xx with Russian texts).
/// One instance per deliverable.
const std::error_category &applicationCategory();

} // namespace orvalen::plugin::exception
