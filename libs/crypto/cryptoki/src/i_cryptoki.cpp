/*
 * Gives the library interface its destructor, defined out of line.
 */
#include "crypto/cryptoki/i_cryptoki.h"

namespace orvalen::plugin::cryptoki {

ICryptoki::~ICryptoki() = default;

} // namespace orvalen::plugin::cryptoki
