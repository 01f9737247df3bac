#include "operation_steps.h"

namespace orvalen::plugin::softtoken::operation_steps {

std::string bytes(const CK_BYTE *data, CK_ULONG length)
{
    return std::string(reinterpret_cast<const char *>(data), data != nullptr ? length : 0);
}

bool startDigest(Operation &operation, const EVP_MD *md)
{
    operation.md = md;
    operation.context.reset(EVP_MD_CTX_new());
    return operation.context && EVP_DigestInit_ex(operation.context.get(), md, nullptr) == 1;
}

CK_RV update(Operation &operation, const CK_BYTE *data, CK_ULONG length)
{
    if (!operation.active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (data == nullptr && length != 0) {
        operation.reset();
        return CKR_ARGUMENTS_BAD;
    }
    operation.updated = true;
    if (operation.md != nullptr) {
        if (EVP_DigestUpdate(operation.context.get(), data, length) != 1) {
            operation.reset();
            return CKR_DEVICE_ERROR;
        }
        return CKR_OK;
    }
    // Prepared input is one digest or DigestInfo: a little more than the key takes is refused
    // at the end, a lot more at once.
    if (operation.input.size() + length > 4096) {
        operation.reset();
        return CKR_DATA_LEN_RANGE;
    }
    operation.input.append(reinterpret_cast<const char *>(data), length);
    return CKR_OK;
}

} // namespace orvalen::plugin::softtoken::operation_steps
