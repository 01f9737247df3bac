#pragma once

#include "crypto/cryptoki/pkcs11.h"
#include "shared/export.h"

#include <string>
#include <vector>

namespace orvalen::plugin::cryptoki {

/// The only way the token code calls a vendor's PKCS#11 library. Every call operation hands
/// its arguments unchanged to the PKCS#11 function of the same name and returns its `CK_RV`
/// unchanged; which results are failures is the caller's decision.
class PLUGIN_EXPORT ICryptoki
{
public:
    ICryptoki() = default;
    ICryptoki(const ICryptoki &) = delete;
    ICryptoki &operator=(const ICryptoki &) = delete;
    virtual ~ICryptoki();

    /// The full path of the loaded library; empty when none is loaded.
    virtual std::string libraryPath() const = 0;
    /// The model the vendor gives a token of the given information.
    virtual std::string modelName(const CK_TOKEN_INFO *info) const = 0;
    /// The name shown to a person for a token of the given information.
    virtual std::string displayName(const CK_TOKEN_INFO *info) const = 0;

    virtual CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot, void *reserved) = 0;
    /// C_Initialize with `CKF_OS_LOCKING_OK` and no callbacks, whatever is given.
    virtual CK_RV initialize(void *ignored) = 0;
    /// C_Finalize with a null argument, whatever is given.
    virtual CK_RV finalize(void *ignored) = 0;
    virtual CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID *slots, CK_ULONG *count) = 0;
    virtual CK_RV
    getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE *mechanisms, CK_ULONG *count) = 0;
    virtual CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info) = 0;
    virtual CK_RV openSession(CK_SLOT_ID slot,
                              CK_FLAGS flags,
                              void *application,
                              CK_NOTIFY notify,
                              CK_SESSION_HANDLE *session) = 0;
    virtual CK_RV closeSession(CK_SESSION_HANDLE session) = 0;
    virtual CK_RV
    login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG pinLength) = 0;
    virtual CK_RV logout(CK_SESSION_HANDLE session) = 0;
    virtual CK_RV
    findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count) = 0;
    virtual CK_RV findObjects(CK_SESSION_HANDLE session,
                              CK_OBJECT_HANDLE *objects,
                              CK_ULONG maxObjects,
                              CK_ULONG *count) = 0;
    virtual CK_RV findObjectsFinal(CK_SESSION_HANDLE session) = 0;
    virtual CK_RV createObject(CK_SESSION_HANDLE session,
                               CK_ATTRIBUTE *templ,
                               CK_ULONG count,
                               CK_OBJECT_HANDLE *object) = 0;
    virtual CK_RV destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) = 0;
    virtual CK_RV setAttributeValue(CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE *templ,
                                    CK_ULONG count) = 0;
    virtual CK_RV getAttributeValue(CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE *templ,
                                    CK_ULONG count) = 0;
    virtual CK_RV digestInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism) = 0;
    virtual CK_RV digest(CK_SESSION_HANDLE session,
                         CK_BYTE *data,
                         CK_ULONG dataLength,
                         CK_BYTE *digest,
                         CK_ULONG *digestLength) = 0;
    virtual CK_RV digestUpdate(CK_SESSION_HANDLE session, CK_BYTE *part, CK_ULONG partLength) = 0;
    virtual CK_RV
    digestFinal(CK_SESSION_HANDLE session, CK_BYTE *digest, CK_ULONG *digestLength) = 0;
    virtual CK_RV generateKeyPair(CK_SESSION_HANDLE session,
                                  CK_MECHANISM *mechanism,
                                  CK_ATTRIBUTE *publicTemplate,
                                  CK_ULONG publicCount,
                                  CK_ATTRIBUTE *privateTemplate,
                                  CK_ULONG privateCount,
                                  CK_OBJECT_HANDLE *publicKey,
                                  CK_OBJECT_HANDLE *privateKey) = 0;
    virtual CK_RV
    signInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) = 0;
    virtual CK_RV sign(CK_SESSION_HANDLE session,
                       CK_BYTE *data,
                       CK_ULONG dataLength,
                       CK_BYTE *signature,
                       CK_ULONG *signatureLength) = 0;
    virtual CK_RV deriveKey(CK_SESSION_HANDLE session,
                            CK_MECHANISM *mechanism,
                            CK_OBJECT_HANDLE baseKey,
                            CK_ATTRIBUTE *templ,
                            CK_ULONG count,
                            CK_OBJECT_HANDLE *key) = 0;

    /// The slots (present tokens only when asked) in one call with a 256-entry buffer. A
    /// failure is returned and leaves `slots` as it was; so does an empty list.
    virtual CK_RV slotList(CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID> &slots) = 0;
    /// The mechanisms of a slot, in the same way.
    virtual CK_RV mechanismList(CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE> &mechanisms) = 0;

    /// The bound function list; raises `CryptoException` 30043 when the library offers none.
    virtual CK_FUNCTION_LIST *functions() const = 0;
};

} // namespace orvalen::plugin::cryptoki
