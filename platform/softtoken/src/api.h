/*
 * Declares the work behind the function list's entry points. The entry point of the same name in
 * function_list.cpp builds a CallRecord and calls the function here from inside its run, so when
 * an injected result matches, the function here is not reached. Multi-part work is kept in the
 * session between calls: digestInit starts a digest, digestUpdate feeds it and digestFinal ends
 * it, while digest does the feeding and ending in one call.
 */
#pragma once

#include "softtoken/softtoken.h"

/// The module's entry points, in the order of CK_FUNCTION_LIST; the function list hands them
/// out. Each checks its arguments, takes the module's lock and returns a PKCS#11 result.
namespace orvalen::plugin::softtoken::api {

// A null argument is allowed by the tracing entry point; otherwise it is read there as a
// CK_C_INITIALIZE_ARGS.
CK_RV initialize(void *arguments);
CK_RV finalize(void *reserved);
CK_RV getInfo(CK_INFO *info);
// The entry point reads *count for the trace after CKR_OK and after CKR_BUFFER_TOO_SMALL, so both
// results must leave it set.
CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID *slots, CK_ULONG *count);
CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO *info);
CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info);
// A null buffer asks for the number of mechanisms only; a buffer that is too small gets that
// number and CKR_BUFFER_TOO_SMALL.
CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE *mechanisms, CK_ULONG *count);
CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info);
CK_RV initPin(CK_SESSION_HANDLE session, CK_UTF8CHAR *pin, CK_ULONG length);
CK_RV setPin(CK_SESSION_HANDLE session,
             CK_UTF8CHAR *oldPin,
             CK_ULONG oldLength,
             CK_UTF8CHAR *newPin,
             CK_ULONG newLength);
// On CKR_OK *session must hold the new handle, because the entry point reads it for the trace.
CK_RV openSession(CK_SLOT_ID slot,
                  CK_FLAGS flags,
                  void *application,
                  CK_NOTIFY notify,
                  CK_SESSION_HANDLE *session);
CK_RV closeSession(CK_SESSION_HANDLE session);
CK_RV closeAllSessions(CK_SLOT_ID slot);
CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO *info);
CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG length);
CK_RV logout(CK_SESSION_HANDLE session);
CK_RV createObject(CK_SESSION_HANDLE session,
                   CK_ATTRIBUTE *attributes,
                   CK_ULONG count,
                   CK_OBJECT_HANDLE *object);
CK_RV destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV getObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG *size);
CK_RV getAttributeValue(CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE *attributes,
                        CK_ULONG count);
CK_RV setAttributeValue(CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE *attributes,
                        CK_ULONG count);
CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE *attributes, CK_ULONG count);
// On CKR_OK *count must be set, even when nothing was found, because the entry point traces it.
CK_RV findObjects(CK_SESSION_HANDLE session,
                  CK_OBJECT_HANDLE *objects,
                  CK_ULONG maximum,
                  CK_ULONG *count);
CK_RV findObjectsFinal(CK_SESSION_HANDLE session);
CK_RV digestInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism);
// Refused once the digest has been fed by parts; the running digest then stays for digestFinal.
CK_RV digest(CK_SESSION_HANDLE session,
             CK_BYTE *data,
             CK_ULONG length,
             CK_BYTE *digest,
             CK_ULONG *digestLength);
CK_RV digestUpdate(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length);
// A size query or a short buffer keeps the digest running, so the caller can ask again with enough
// room.
CK_RV digestFinal(CK_SESSION_HANDLE session, CK_BYTE *digest, CK_ULONG *digestLength);
CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
CK_RV sign(CK_SESSION_HANDLE session,
           CK_BYTE *data,
           CK_ULONG length,
           CK_BYTE *signature,
           CK_ULONG *signatureLength);
CK_RV signUpdate(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length);
CK_RV signFinal(CK_SESSION_HANDLE session, CK_BYTE *signature, CK_ULONG *signatureLength);
CK_RV verifyInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
CK_RV verify(CK_SESSION_HANDLE session,
             CK_BYTE *data,
             CK_ULONG length,
             CK_BYTE *signature,
             CK_ULONG signatureLength);
CK_RV verifyUpdate(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length);
CK_RV verifyFinal(CK_SESSION_HANDLE session, CK_BYTE *signature, CK_ULONG signatureLength);
CK_RV generateKeyPair(CK_SESSION_HANDLE session,
                      CK_MECHANISM *mechanism,
                      CK_ATTRIBUTE *publicTemplate,
                      CK_ULONG publicCount,
                      CK_ATTRIBUTE *privateTemplate,
                      CK_ULONG privateCount,
                      CK_OBJECT_HANDLE *publicKey,
                      CK_OBJECT_HANDLE *privateKey);
// Takes no seed: in a valid session the answer is CKR_RANDOM_SEED_NOT_SUPPORTED.
CK_RV seedRandom(CK_SESSION_HANDLE session, CK_BYTE *seed, CK_ULONG length);
CK_RV generateRandom(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length);
CK_RV getFunctionStatus(CK_SESSION_HANDLE session);
CK_RV cancelFunction(CK_SESSION_HANDLE session);
CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot, void *reserved);

} // namespace orvalen::plugin::softtoken::api
