/*
 * Gives the test wrapper its names from the token information; displayName() builds on
 * modelName(), so null information yields "Test " with nothing after it.
 */
#include "fake_token.h"

namespace orvalen::plugin::cryptoki::testing {

std::string TestCryptoki::modelName(const CK_TOKEN_INFO *info) const
{
    if (!info) {
        return {};
    }
    // The field has a fixed width and no terminator, so its size is passed. If it is all blanks,
    // npos + 1 wraps to 0 and everything is erased.
    std::string model(reinterpret_cast<const char *>(info->model), sizeof info->model);
    model.erase(model.find_last_not_of(' ') + 1);
    return model;
}

std::string TestCryptoki::displayName(const CK_TOKEN_INFO *info) const
{
    return "Test " + modelName(info);
}

} // namespace orvalen::plugin::cryptoki::testing
