// The module's one exported symbol, C_GetFunctionList, and the function list it hands out.
// Every entry point goes through a CallRecord, which answers injected results and writes the
// call trace, before the real work in api::.

#include "api.h"
#include "call_record.h"
#include "root_folder.h"

#include <functional>

namespace orvalen::plugin::softtoken {

namespace {

// These names are arrays, not literals at the place of use, because a string literal cannot be a
// template argument. Each one makes its own instance of notSupported.
constexpr char nameInitToken[] = "C_InitToken";
constexpr char nameGetOperationState[] = "C_GetOperationState";
constexpr char nameSetOperationState[] = "C_SetOperationState";
constexpr char nameCopyObject[] = "C_CopyObject";
constexpr char nameEncryptInit[] = "C_EncryptInit";
constexpr char nameEncrypt[] = "C_Encrypt";
constexpr char nameEncryptUpdate[] = "C_EncryptUpdate";
constexpr char nameEncryptFinal[] = "C_EncryptFinal";
constexpr char nameDecryptInit[] = "C_DecryptInit";
constexpr char nameDecrypt[] = "C_Decrypt";
constexpr char nameDecryptUpdate[] = "C_DecryptUpdate";
constexpr char nameDecryptFinal[] = "C_DecryptFinal";
constexpr char nameDigestKey[] = "C_DigestKey";
constexpr char nameSignRecoverInit[] = "C_SignRecoverInit";
constexpr char nameSignRecover[] = "C_SignRecover";
constexpr char nameVerifyRecoverInit[] = "C_VerifyRecoverInit";
constexpr char nameVerifyRecover[] = "C_VerifyRecover";
constexpr char nameDigestEncryptUpdate[] = "C_DigestEncryptUpdate";
constexpr char nameDecryptDigestUpdate[] = "C_DecryptDigestUpdate";
constexpr char nameSignEncryptUpdate[] = "C_SignEncryptUpdate";
constexpr char nameDecryptVerifyUpdate[] = "C_DecryptVerifyUpdate";
constexpr char nameGenerateKey[] = "C_GenerateKey";
constexpr char nameWrapKey[] = "C_WrapKey";
constexpr char nameUnwrapKey[] = "C_UnwrapKey";
constexpr char nameDeriveKey[] = "C_DeriveKey";

/// The answer of every call the module does not offer; one instance per function, named for
/// the trace.
template <const char *Name, typename... Arguments>
CK_RV notSupported(Arguments...)
{
    // The arguments are neither read nor traced, so the line holds just the name and the result,
    // 0x54 for CKR_FUNCTION_NOT_SUPPORTED. An injected result can still take its place, but the
    // call names no slot to the lookup.
    return CallRecord(Name).run([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Declared ahead because it and functionList need each other: the list holds this function's
// address, and the function hands out the list.
CK_RV getFunctionList(CK_FUNCTION_LIST **list);

/// Names in the call's line why the tokens' folder is refused, when it is.
void traceRefusal(CallRecord &call) noexcept
{
    try {
        if (const std::string refused = RootFolder::refusal(); !refused.empty()) {
            // The record copies the text into its fields, so the string may go out of scope before
            // the line is written.
            call.word("root", refused.c_str());
        }
    } catch (...) {
        // Without memory for the text the line goes without it.
    }
}

// Traces either that no arguments came, as args=0x0, or the flags and how many mutex callbacks
// were set. The struct is read here only for the trace; api::initialize gets the pointer as it
// came.
CK_RV initialize(void *arguments)
{
    CallRecord call("C_Initialize");
    if (arguments == nullptr) {
        call.hex("args", 0);
    } else {
        const auto *init = static_cast<const CK_C_INITIALIZE_ARGS *>(arguments);
        // Each comparison adds 0 or 1, so the number runs from 0 to 4. PKCS#11 wants either all
        // four callbacks or none, so a value from 1 to 3 in the trace points to a caller that set
        // only some.
        call.hex("flags", init->flags)
            .number("callbacks",
                    (init->CreateMutex != nullptr) + (init->DestroyMutex != nullptr)
                        + (init->LockMutex != nullptr) + (init->UnlockMutex != nullptr));
    }
    // Must come before run, which writes the line at its end; a field added later would not be in
    // it.
    traceRefusal(call);
    // run is noexcept, so an exception leaving the body would end the process; the functions in
    // api:: have to turn their errors into results.
    return call.run([&] { return api::initialize(arguments); });
}

CK_RV finalize(void *reserved)
{
    // The reserved pointer is passed on but not shown in the trace.
    return CallRecord("C_Finalize").run([&] { return api::finalize(reserved); });
}

CK_RV getInfo(CK_INFO *info)
{
    return CallRecord("C_GetInfo").run([&] { return api::getInfo(info); });
}

// Shows the request before the call and the number of slots after it.
CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID *slots, CK_ULONG *count)
{
    CallRecord call("C_GetSlotList");
    // The field buffer=0 marks a size query, buffer=1 a call that wants the slots themselves.
    call.number("present", tokenPresent).number("buffer", slots != nullptr);
    traceRefusal(call);
    return call.run([&] {
        // The field is added inside the body, after the work and before run writes the line. An
        // injected result skips the body, so its line has no count.
        const CK_RV rv = api::getSlotList(tokenPresent, slots, count);
        // Other results may leave *count unset, so it is read only after these two.
        if (count != nullptr && (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)) {
            call.number("count", *count);
        }
        return rv;
    });
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO *info)
{
    CallRecord call("C_GetSlotInfo");
    // The name "slot" matters: CallRecord::number keeps the value under exactly this name for
    // injected results limited to a slot. Under another name the call would still be traced but
    // would name no slot.
    call.number("slot", slot);
    return call.run([&] { return api::getSlotInfo(slot, info); });
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info)
{
    CallRecord call("C_GetTokenInfo");
    call.number("slot", slot);
    return call.run([&] { return api::getTokenInfo(slot, info); });
}

CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE *mechanisms, CK_ULONG *count)
{
    CallRecord call("C_GetMechanismList");
    // With slot 2 and a null list the line shows slot=2 buffer=0, a question for the size.
    call.number("slot", slot).number("buffer", mechanisms != nullptr);
    return call.run([&] { return api::getMechanismList(slot, mechanisms, count); });
}

CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info)
{
    CallRecord call("C_GetMechanismInfo");
    // The mechanism is shown in hexadecimal, as in the calls that take a CK_MECHANISM, so the same
    // search in the trace finds both.
    call.number("slot", slot).hex("mechanism", type);
    return call.run([&] { return api::getMechanismInfo(slot, type, info); });
}

CK_RV initPin(CK_SESSION_HANDLE session, CK_UTF8CHAR *pin, CK_ULONG length)
{
    CallRecord call("C_InitPIN");
    // Only whether the PIN is null, empty or given goes into the record; the bytes go to
    // api::initPin alone.
    call.number("session", session).pin("pin", pin, length);
    return call.run([&] { return api::initPin(session, pin, length); });
}

CK_RV setPin(CK_SESSION_HANDLE session,
             CK_UTF8CHAR *oldPin,
             CK_ULONG oldLength,
             CK_UTF8CHAR *newPin,
             CK_ULONG newLength)
{
    CallRecord call("C_SetPIN");
    // Two fields keep the PINs apart: a change from a set PIN to one of length 0 shows old=given
    // new=empty.
    call.number("session", session).pin("old", oldPin, oldLength).pin("new", newPin, newLength);
    return call.run([&] { return api::setPin(session, oldPin, oldLength, newPin, newLength); });
}

// The slot is known here and is recorded, while later calls in the session carry only the handle.
// The field "opened" ties the two together when reading a trace.
CK_RV openSession(CK_SLOT_ID slot,
                  CK_FLAGS flags,
                  void *application,
                  CK_NOTIFY notify,
                  CK_SESSION_HANDLE *session)
{
    CallRecord call("C_OpenSession");
    call.number("slot", slot).hex("flags", flags);
    return call.run([&] {
        const CK_RV rv = api::openSession(slot, flags, application, notify, session);
        // The handle is read only after success; on a failure the pointer may be null or its
        // target unset.
        if (rv == CKR_OK) {
            call.number("opened", *session);
        }
        return rv;
    });
}

CK_RV closeSession(CK_SESSION_HANDLE session)
{
    CallRecord call("C_CloseSession");
    // A call that knows only its session gives the lookup of injected results no slot, even though
    // the session belongs to one.
    call.number("session", session);
    return call.run([&] { return api::closeSession(session); });
}

CK_RV closeAllSessions(CK_SLOT_ID slot)
{
    CallRecord call("C_CloseAllSessions");
    // Unlike closeSession this call names its slot, so an injected result can be limited to it.
    call.number("slot", slot);
    return call.run([&] { return api::closeAllSessions(slot); });
}

CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO *info)
{
    CallRecord call("C_GetSessionInfo");
    call.number("session", session);
    return call.run([&] { return api::getSessionInfo(session, info); });
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG length)
{
    CallRecord call("C_Login");
    // The user type is shown as its number: in PKCS#11 0 is the security officer and 1 the user.
    call.number("session", session).number("user", user).pin("pin", pin, length);
    return call.run([&] { return api::login(session, user, pin, length); });
}

CK_RV logout(CK_SESSION_HANDLE session)
{
    CallRecord call("C_Logout");
    call.number("session", session);
    return call.run([&] { return api::logout(session); });
}

CK_RV createObject(CK_SESSION_HANDLE session,
                   CK_ATTRIBUTE *attributes,
                   CK_ULONG count,
                   CK_OBJECT_HANDLE *object)
{
    CallRecord call("C_CreateObject");
    // Lists the attribute types in the template's order, for example types=0x0,0x3 for a class and
    // a label. The values are left out, as they may hold key material.
    call.number("session", session).attributes("types", attributes, count);
    return call.run([&] { return api::createObject(session, attributes, count, object); });
}

CK_RV destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    CallRecord call("C_DestroyObject");
    // Object handles are shown in decimal, like sessions, so they can be matched with other lines
    // of the same process.
    call.number("session", session).number("object", object);
    return call.run([&] { return api::destroyObject(session, object); });
}

CK_RV getObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG *size)
{
    CallRecord call("C_GetObjectSize");
    call.number("session", session).number("object", object);
    return call.run([&] { return api::getObjectSize(session, object, size); });
}

CK_RV getAttributeValue(CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE *attributes,
                        CK_ULONG count)
{
    CallRecord call("C_GetAttributeValue");
    // The types are taken before the call, as the caller asked for them. Lengths and values that
    // the call fills in are not traced.
    call.number("session", session).number("object", object).attributes("types", attributes, count);
    return call.run([&] { return api::getAttributeValue(session, object, attributes, count); });
}

CK_RV setAttributeValue(CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE *attributes,
                        CK_ULONG count)
{
    CallRecord call("C_SetAttributeValue");
    // Shows which attributes a caller tries to change, also when the change is refused, since the
    // line is written for failures too.
    call.number("session", session).number("object", object).attributes("types", attributes, count);
    return call.run([&] { return api::setAttributeValue(session, object, attributes, count); });
}

CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    CallRecord call("C_FindObjectsInit");
    // An empty template, which in PKCS#11 matches all objects, shows as types=none; a null
    // template with a count above 0 shows as types=null.
    call.number("session", session).attributes("types", attributes, count);
    return call.run([&] { return api::findObjectsInit(session, attributes, count); });
}

// Traces the room the caller offered and, after success, how many handles came back, so maximum=10
// found=3 tells that the buffer was not filled.
CK_RV findObjects(CK_SESSION_HANDLE session,
                  CK_OBJECT_HANDLE *objects,
                  CK_ULONG maximum,
                  CK_ULONG *count)
{
    CallRecord call("C_FindObjects");
    call.number("session", session).number("maximum", maximum);
    return call.run([&] {
        const CK_RV rv = api::findObjects(session, objects, maximum, count);
        // As in openSession, the output is read only after CKR_OK.
        if (rv == CKR_OK) {
            call.number("found", *count);
        }
        return rv;
    });
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE session)
{
    CallRecord call("C_FindObjectsFinal");
    call.number("session", session);
    return call.run([&] { return api::findObjectsFinal(session); });
}

/// An init call with a mechanism and, for signing and verifying, a key.
template <CK_RV (*Function)(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE)>
CK_RV keyInit(const char *name,
              CK_SESSION_HANDLE session,
              CK_MECHANISM *mechanism,
              CK_OBJECT_HANDLE key)
{
    // The name is given apart from the template argument, and the two must agree: the name is what
    // the trace shows and what injected results are matched by, while Function does the work.
    CallRecord call(name);
    call.number("session", session).mechanism(mechanism).number("key", key);
    return call.run([&] { return Function(session, mechanism, key); });
}

/// A call that hands data in and, with a buffer, a result out.
CK_RV dataCall(const char *name,
               CK_SESSION_HANDLE session,
               CK_ULONG length,
               const void *out,
               const std::function<CK_RV()> &body)
{
    // The out pointer is only compared with null and never read. The body runs before this
    // function returns, so the callers' lambdas may capture their arguments by reference.
    CallRecord call(name);
    call.number("session", session).number("length", length).number("buffer", out != nullptr);
    return call.run(body);
}

// Has its own record instead of keyInit because a digest takes no key, and a key field would
// mislead.
CK_RV digestInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism)
{
    CallRecord call("C_DigestInit");
    call.number("session", session).mechanism(mechanism);
    return call.run([&] { return api::digestInit(session, mechanism); });
}

CK_RV digest(CK_SESSION_HANDLE session,
             CK_BYTE *data,
             CK_ULONG length,
             CK_BYTE *result,
             CK_ULONG *resultLength)
{
    // The length is that of the input. The room in *resultLength is not traced; a short buffer
    // shows in the line by its result.
    return dataCall("C_Digest", session, length, result, [&] {
        return api::digest(session, data, length, result, resultLength);
    });
}

CK_RV digestUpdate(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length)
{
    // An update gives nothing back, so null is passed for the output and the line shows buffer=0.
    // Here that does not mean a size query.
    return dataCall("C_DigestUpdate", session, length, nullptr, [&] {
        return api::digestUpdate(session, data, length);
    });
}

CK_RV digestFinal(CK_SESSION_HANDLE session, CK_BYTE *result, CK_ULONG *resultLength)
{
    // The final step takes no data, hence length 0; buffer tells a size query from the real call.
    return dataCall("C_DigestFinal", session, 0, result, [&] {
        return api::digestFinal(session, result, resultLength);
    });
}

CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    // The api function is a template argument, so its signature is checked when keyInit is
    // instantiated.
    return keyInit<api::signInit>("C_SignInit", session, mechanism, key);
}

CK_RV sign(CK_SESSION_HANDLE session,
           CK_BYTE *data,
           CK_ULONG length,
           CK_BYTE *signature,
           CK_ULONG *signatureLength)
{
    // Callers often sign twice, first with a null signature to learn the size: such a pair shows
    // as buffer=0 and then buffer=1.
    return dataCall("C_Sign", session, length, signature, [&] {
        return api::sign(session, data, length, signature, signatureLength);
    });
}

CK_RV signUpdate(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length)
{
    return dataCall("C_SignUpdate", session, length, nullptr, [&] {
        return api::signUpdate(session, data, length);
    });
}

CK_RV signFinal(CK_SESSION_HANDLE session, CK_BYTE *signature, CK_ULONG *signatureLength)
{
    // The signed data came through signUpdate, so its length is found in those lines and not in
    // this one.
    return dataCall("C_SignFinal", session, 0, signature, [&] {
        return api::signFinal(session, signature, signatureLength);
    });
}

CK_RV verifyInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    return keyInit<api::verifyInit>("C_VerifyInit", session, mechanism, key);
}

CK_RV verify(CK_SESSION_HANDLE session,
             CK_BYTE *data,
             CK_ULONG length,
             CK_BYTE *signature,
             CK_ULONG signatureLength)
{
    // Does not go through dataCall because the signature is an input here: its length is traced in
    // place of the buffer field. A wrong length, such as 63 where 64 is expected, can so be seen
    // in the line.
    CallRecord call("C_Verify");
    call.number("session", session).number("length", length).number("signature", signatureLength);
    return call.run([&] { return api::verify(session, data, length, signature, signatureLength); });
}

CK_RV verifyUpdate(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length)
{
    return dataCall("C_VerifyUpdate", session, length, nullptr, [&] {
        return api::verifyUpdate(session, data, length);
    });
}

CK_RV verifyFinal(CK_SESSION_HANDLE session, CK_BYTE *signature, CK_ULONG signatureLength)
{
    CallRecord call("C_VerifyFinal");
    // The signature field holds a length in bytes, not the signature.
    call.number("session", session).number("signature", signatureLength);
    return call.run([&] { return api::verifyFinal(session, signature, signatureLength); });
}

// The two templates get fields of their own, so that an attribute put in the wrong one can be told
// from the trace. The handles of the new keys are not traced.
CK_RV generateKeyPair(CK_SESSION_HANDLE session,
                      CK_MECHANISM *mechanism,
                      CK_ATTRIBUTE *publicTemplate,
                      CK_ULONG publicCount,
                      CK_ATTRIBUTE *privateTemplate,
                      CK_ULONG privateCount,
                      CK_OBJECT_HANDLE *publicKey,
                      CK_OBJECT_HANDLE *privateKey)
{
    CallRecord call("C_GenerateKeyPair");
    call.number("session", session)
        .mechanism(mechanism)
        .attributes("public", publicTemplate, publicCount)
        .attributes("private", privateTemplate, privateCount);
    // The pointers go on unchecked, and checking them is left to api::generateKeyPair.
    return call.run([&] {
        return api::generateKeyPair(session,
                                    mechanism,
                                    publicTemplate,
                                    publicCount,
                                    privateTemplate,
                                    privateCount,
                                    publicKey,
                                    privateKey);
    });
}

CK_RV seedRandom(CK_SESSION_HANDLE session, CK_BYTE *seed, CK_ULONG length)
{
    // Only the length of the seed is recorded, not its bytes.
    return dataCall("C_SeedRandom", session, length, nullptr, [&] {
        return api::seedRandom(session, seed, length);
    });
}

CK_RV generateRandom(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length)
{
    // Here length is the number of bytes wanted and data is the output, so buffer=0 means that the
    // caller gave no place for them.
    return dataCall("C_GenerateRandom", session, length, data, [&] {
        return api::generateRandom(session, data, length);
    });
}

CK_RV getFunctionStatus(CK_SESSION_HANDLE session)
{
    CallRecord call("C_GetFunctionStatus");
    // The session is the only argument, and its handle is traced before api:: has checked it, so a
    // stale handle shows up too.
    call.number("session", session);
    return call.run([&] { return api::getFunctionStatus(session); });
}

CK_RV cancelFunction(CK_SESSION_HANDLE session)
{
    CallRecord call("C_CancelFunction");
    call.number("session", session);
    return call.run([&] { return api::cancelFunction(session); });
}

// The slot is an output here and is unknown when injected results are looked up, so a slot cannot
// be named to them.
CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot, void *reserved)
{
    CallRecord call("C_WaitForSlotEvent");
    call.hex("flags", flags);
    return call.run([&] {
        const CK_RV rv = api::waitForSlotEvent(flags, slot, reserved);
        if (rv == CKR_OK) {
            // Named "event-slot" and not "slot" because number treats "slot" as the call's own
            // slot.
            call.number("event-slot", *slot);
        }
        return rv;
    });
}

// Filled by position, so the entries must stand in the order of CK_FUNCTION_LIST. Swapping two of
// the same signature, such as closeSession and logout, would still compile and send callers to the
// wrong function. A function the module does not offer has a notSupported entry, not a null
// pointer, so calling it gives a result instead of a crash. The list is not const because
// C_GetFunctionList hands out a pointer to a non-const list.
CK_FUNCTION_LIST functionList{
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    initialize,
    finalize,
    getInfo,
    getFunctionList,
    getSlotList,
    getSlotInfo,
    getTokenInfo,
    getMechanismList,
    getMechanismInfo,
    notSupported<nameInitToken>,
    initPin,
    setPin,
    openSession,
    closeSession,
    closeAllSessions,
    getSessionInfo,
    notSupported<nameGetOperationState>,
    notSupported<nameSetOperationState>,
    login,
    logout,
    createObject,
    notSupported<nameCopyObject>,
    destroyObject,
    getObjectSize,
    getAttributeValue,
    setAttributeValue,
    findObjectsInit,
    findObjects,
    findObjectsFinal,
    notSupported<nameEncryptInit>,
    notSupported<nameEncrypt>,
    notSupported<nameEncryptUpdate>,
    notSupported<nameEncryptFinal>,
    notSupported<nameDecryptInit>,
    notSupported<nameDecrypt>,
    notSupported<nameDecryptUpdate>,
    notSupported<nameDecryptFinal>,
    digestInit,
    digest,
    digestUpdate,
    notSupported<nameDigestKey>,
    digestFinal,
    signInit,
    sign,
    signUpdate,
    signFinal,
    notSupported<nameSignRecoverInit>,
    notSupported<nameSignRecover>,
    verifyInit,
    verify,
    verifyUpdate,
    verifyFinal,
    notSupported<nameVerifyRecoverInit>,
    notSupported<nameVerifyRecover>,
    notSupported<nameDigestEncryptUpdate>,
    notSupported<nameDecryptDigestUpdate>,
    notSupported<nameSignEncryptUpdate>,
    notSupported<nameDecryptVerifyUpdate>,
    notSupported<nameGenerateKey>,
    generateKeyPair,
    notSupported<nameWrapKey>,
    notSupported<nameUnwrapKey>,
    notSupported<nameDeriveKey>,
    seedRandom,
    generateRandom,
    getFunctionStatus,
    cancelFunction,
    waitForSlotEvent,
};

CK_RV getFunctionList(CK_FUNCTION_LIST **list)
{
    // Touches no module state, so it works before C_Initialize, as PKCS#11 requires. The caller
    // gets the address of the one static list, which it must not free and which is valid while the
    // library stays loaded.
    return CallRecord("C_GetFunctionList").run([list] {
        if (list == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *list = &functionList;
        return CKR_OK;
    });
}

} // namespace

} // namespace orvalen::plugin::softtoken

// Stands outside the namespaces with C linkage, so that a loader finds it under its plain name.
// The visibility attribute keeps it exported even when the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    return orvalen::plugin::softtoken::getFunctionList(list);
}
