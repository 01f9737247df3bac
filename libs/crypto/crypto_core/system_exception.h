#pragma once

#include "shared/exception.h"
#include "shared/export.h"

#include <system_error>

namespace orvalen::plugin::crypto::exception {

/// The System error category ("System"): Windows error codes with the system's texts.
const std::error_category &systemCategory();

/// The calling thread's last Windows error, System category. Carries code 0 while the
/// CryptoAPI back end is not set up.
class PLUGIN_EXPORT SystemException : public plugin::exception::Exception
{
public:
    SystemException();
    SystemException(const SystemException &) = default;
    ~SystemException() override;
};

} // namespace orvalen::plugin::crypto::exception
