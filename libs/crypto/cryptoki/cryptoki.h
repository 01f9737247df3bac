#pragma once

#include "crypto/cryptoki/i_cryptoki.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace orvalen::plugin::cryptoki {

/// A PKCS#11 library loaded from one file and bound through its `C_GetFunctionList`. Only an
/// absolute path is loaded, so no search path can put another file in its place. A library
/// that does not load, or offers no function list, gives a wrapper whose every call raises
/// `CryptoException` 30043 with the vendor's message. The wrapper holds no lock and never
/// changes after construction; it does not call C_Finalize (its owner does).
class Cryptoki : public ICryptoki
{
public:
    ~Cryptoki() override;

    std::string libraryPath() const override;

    CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot, void *reserved) override;
    CK_RV initialize(void *ignored) override;
    CK_RV finalize(void *ignored) override;
    CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID *slots, CK_ULONG *count) override;
    CK_RV
    getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE *mechanisms, CK_ULONG *count) override;
    CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info) override;
    CK_RV openSession(CK_SLOT_ID slot,
                      CK_FLAGS flags,
                      void *application,
                      CK_NOTIFY notify,
                      CK_SESSION_HANDLE *session) override;
    CK_RV closeSession(CK_SESSION_HANDLE session) override;
    CK_RV login(CK_SESSION_HANDLE session,
                CK_USER_TYPE user,
                CK_UTF8CHAR *pin,
                CK_ULONG pinLength) override;
    CK_RV logout(CK_SESSION_HANDLE session) override;
    CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count) override;
    CK_RV findObjects(CK_SESSION_HANDLE session,
                      CK_OBJECT_HANDLE *objects,
                      CK_ULONG maxObjects,
                      CK_ULONG *count) override;
    CK_RV findObjectsFinal(CK_SESSION_HANDLE session) override;
    CK_RV createObject(CK_SESSION_HANDLE session,
                       CK_ATTRIBUTE *templ,
                       CK_ULONG count,
                       CK_OBJECT_HANDLE *object) override;
    CK_RV destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) override;
    CK_RV setAttributeValue(CK_SESSION_HANDLE session,
                            CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE *templ,
                            CK_ULONG count) override;
    CK_RV getAttributeValue(CK_SESSION_HANDLE session,
                            CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE *templ,
                            CK_ULONG count) override;
    CK_RV digestInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism) override;
    CK_RV digest(CK_SESSION_HANDLE session,
                 CK_BYTE *data,
                 CK_ULONG dataLength,
                 CK_BYTE *digest,
                 CK_ULONG *digestLength) override;
    CK_RV digestUpdate(CK_SESSION_HANDLE session, CK_BYTE *part, CK_ULONG partLength) override;
    CK_RV digestFinal(CK_SESSION_HANDLE session, CK_BYTE *digest, CK_ULONG *digestLength) override;
    CK_RV generateKeyPair(CK_SESSION_HANDLE session,
                          CK_MECHANISM *mechanism,
                          CK_ATTRIBUTE *publicTemplate,
                          CK_ULONG publicCount,
                          CK_ATTRIBUTE *privateTemplate,
                          CK_ULONG privateCount,
                          CK_OBJECT_HANDLE *publicKey,
                          CK_OBJECT_HANDLE *privateKey) override;
    CK_RV
    signInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV sign(CK_SESSION_HANDLE session,
               CK_BYTE *data,
               CK_ULONG dataLength,
               CK_BYTE *signature,
               CK_ULONG *signatureLength) override;
    CK_RV deriveKey(CK_SESSION_HANDLE session,
                    CK_MECHANISM *mechanism,
                    CK_OBJECT_HANDLE baseKey,
                    CK_ATTRIBUTE *templ,
                    CK_ULONG count,
                    CK_OBJECT_HANDLE *key) override;

    CK_RV slotList(CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID> &slots) override;
    CK_RV mechanismList(CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE> &mechanisms) override;

    CK_FUNCTION_LIST *functions() const override;

protected:
    /// Loads `library` (an absolute path) and binds its function list. `vendor` is the
    /// message of the 30043 error that calls raise when no list is bound.
    Cryptoki(const boost::filesystem::path &library, std::string vendor);

    /// An entry point of the loaded library, or null (also when none is loaded); for the
    /// vendors' extended function lists.
    void *symbol(const char *name) const;

private:
    void *handle = nullptr;
    CK_FUNCTION_LIST *list = nullptr;
    const std::string vendor;
};

} // namespace orvalen::plugin::cryptoki
