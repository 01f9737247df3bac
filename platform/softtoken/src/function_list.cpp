// The module's one exported symbol, C_GetFunctionList, and the function list it hands out.

#include "api.h"

namespace orvalen::plugin::softtoken {

namespace {

/// The answer of every call the module does not offer; one instance per signature of the
/// function list, chosen by the pointer type it is assigned to.
template <typename... Arguments>
CK_RV notSupported(Arguments...)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV getFunctionList(CK_FUNCTION_LIST **list);

CK_FUNCTION_LIST functionList{
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    api::initialize,
    api::finalize,
    api::getInfo,
    getFunctionList,
    api::getSlotList,
    api::getSlotInfo,
    api::getTokenInfo,
    api::getMechanismList,
    api::getMechanismInfo,
    notSupported, // C_InitToken: tokens are made with the admin command
    api::initPin,
    api::setPin,
    api::openSession,
    api::closeSession,
    api::closeAllSessions,
    api::getSessionInfo,
    notSupported, // C_GetOperationState
    notSupported, // C_SetOperationState
    api::login,
    api::logout,
    api::createObject,
    notSupported, // C_CopyObject
    api::destroyObject,
    api::getObjectSize,
    api::getAttributeValue,
    api::setAttributeValue,
    api::findObjectsInit,
    api::findObjects,
    api::findObjectsFinal,
    notSupported, // C_EncryptInit
    notSupported, // C_Encrypt
    notSupported, // C_EncryptUpdate
    notSupported, // C_EncryptFinal
    notSupported, // C_DecryptInit
    notSupported, // C_Decrypt
    notSupported, // C_DecryptUpdate
    notSupported, // C_DecryptFinal
    api::digestInit,
    api::digest,
    api::digestUpdate,
    notSupported, // C_DigestKey
    api::digestFinal,
    api::signInit,
    api::sign,
    api::signUpdate,
    api::signFinal,
    notSupported, // C_SignRecoverInit
    notSupported, // C_SignRecover
    api::verifyInit,
    api::verify,
    api::verifyUpdate,
    api::verifyFinal,
    notSupported, // C_VerifyRecoverInit
    notSupported, // C_VerifyRecover
    notSupported, // C_DigestEncryptUpdate
    notSupported, // C_DecryptDigestUpdate
    notSupported, // C_SignEncryptUpdate
    notSupported, // C_DecryptVerifyUpdate
    notSupported, // C_GenerateKey
    api::generateKeyPair,
    notSupported, // C_WrapKey
    notSupported, // C_UnwrapKey
    notSupported, // C_DeriveKey
    api::seedRandom,
    api::generateRandom,
    api::getFunctionStatus,
    api::cancelFunction,
    api::waitForSlotEvent,
};

CK_RV getFunctionList(CK_FUNCTION_LIST **list)
{
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &functionList;
    return CKR_OK;
}

} // namespace

} // namespace orvalen::plugin::softtoken

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    return orvalen::plugin::softtoken::getFunctionList(list);
}
