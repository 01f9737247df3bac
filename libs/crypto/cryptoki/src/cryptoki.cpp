/*
 * Loads a PKCS#11 library at run time and passes calls on to it through its function list. The
 * constructor only logs failures; a library that gave no list shows itself later, when functions()
 * raises 30043. Otherwise the calls return the library's CK_RV unchanged, and judging it is left
 * to the caller. Use runs from initialize() through sessions to finalize(), and the destructor
 * unloads the library.
 */
#include "crypto/cryptoki/cryptoki.h"

#include "crypto/crypto_core/crypto_exception.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include <dlfcn.h>
#include <link.h>

namespace orvalen::plugin::cryptoki {

namespace {

/// Slots and mechanisms are read with one call into a fixed buffer of this many entries.
constexpr CK_ULONG listCapacity = 256;

// Makes one call with a full-size buffer and does not ask for the size first, so the list cannot
// grow between two calls. On an error or a zero count, result keeps what it held, so callers
// should pass an empty vector.
template <class T, class Call>
CK_RV readList(std::vector<T> &result, Call call)
{
    std::array<T, listCapacity> buffer{};
    // Capacity on the way in, number of entries on the way out. By the standard, a library with
    // more than 256 entries answers CKR_BUFFER_TOO_SMALL, which is returned without a partial
    // list.
    CK_ULONG count = listCapacity;
    const CK_RV rv = call(buffer.data(), &count);
    if (rv != CKR_OK || count == 0) {
        return rv;
    }
    // The minimum keeps the copy inside the buffer whatever count comes back: 3 copies three
    // entries, 300 would copy 256.
    result.assign(buffer.begin(), buffer.begin() + std::min<CK_ULONG>(count, listCapacity));
    return CKR_OK;
}

} // namespace

// Opens the file, finds C_GetFunctionList and asks it for the list; an early return skips the
// remaining steps. Inside the body, vendor means the parameter, which has already been moved from,
// and not the member.
Cryptoki::Cryptoki(const boost::filesystem::path &library, std::string vendor)
    : vendor(std::move(vendor))
{
    // Given a bare file name, dlopen would search the system's library paths and might load a
    // different file.
    if (!library.is_absolute()) {
        BOOST_LOG_TRIVIAL(warning)
            << "cryptoki: library path is not absolute: " << library.string();
        return;
    }
    // RTLD_NOW makes a library with unresolved symbols fail here and not during a later call.
    // RTLD_LOCAL keeps its symbols out of the global scope, which matters because PKCS#11
    // libraries export the same names.
    handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears the message it returns and may return null, so it is called once and
        // its result checked.
        const char *reason = ::dlerror();
        BOOST_LOG_TRIVIAL(warning) << "cryptoki: cannot load " << library.string() << ": "
                                   << (reason ? reason : "unknown reason");
        return;
    }
    const auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(symbol("C_GetFunctionList"));
    // The handle stays open on this path, so libraryPath() can still answer and the destructor
    // closes the library.
    if (!getFunctionList) {
        BOOST_LOG_TRIVIAL(warning) << "cryptoki: no C_GetFunctionList in " << library.string();
        return;
    }
    // The result is not examined: a library that refuses leaves the list null.
    getFunctionList(&list);
}

// Unloading does not call finalize(). The function list points into the library, so no call may be
// running or follow once it is closed.
Cryptoki::~Cryptoki()
{
    if (handle) {
        ::dlclose(handle);
        handle = nullptr;
    }
}

// Null means either that no library is loaded or that it has no such symbol.
void *Cryptoki::symbol(const char *name) const
{
    return handle ? ::dlsym(handle, name) : nullptr;
}

std::string Cryptoki::libraryPath() const
{
    // The link map gives the path the loader recorded for the open library. The result is empty
    // when nothing is loaded or the query fails.
    link_map *map = nullptr;
    if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) {
        return {};
    }
    return map->l_name;
}

// The calls below reach the library through here, so each can raise 30043, with the vendor as its
// message, as well as return a CK_RV.
CK_FUNCTION_LIST *Cryptoki::functions() const
{
    if (!list) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30043)
                              << crypto::exception::Message_(vendor));
    }
    return list;
}

// Unless flags contains CKF_DONT_BLOCK, this waits inside the library for a slot event, so the
// calling thread must be able to block.
CK_RV Cryptoki::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot, void *reserved)
{
    return functions()->C_WaitForSlotEvent(flags, slot, reserved);
}

// The argument is ignored; the library gets the structure built here.
CK_RV Cryptoki::initialize(void *)
{
    // Requests of one host come from several threads (the transport's worker, signing
    // workers): the library is asked to guard itself with the system's own locks.
    CK_C_INITIALIZE_ARGS arguments{};
    // The zeroed structure leaves the mutex callbacks null, which together with this flag selects
    // system locks over ones supplied by the application.
    arguments.flags = CKF_OS_LOCKING_OK;
    return functions()->C_Initialize(&arguments);
}

// The argument is ignored, because the standard reserves this parameter and requires null.
CK_RV Cryptoki::finalize(void *)
{
    return functions()->C_Finalize(nullptr);
}

// With slots null, only the number of slots is written to count; otherwise count must hold the
// buffer's capacity on entry.
CK_RV Cryptoki::getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID *slots, CK_ULONG *count)
{
    return functions()->C_GetSlotList(tokenPresent, slots, count);
}

CK_RV Cryptoki::getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE *mechanisms, CK_ULONG *count)
{
    return functions()->C_GetMechanismList(slot, mechanisms, count);
}

CK_RV Cryptoki::getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info)
{
    return functions()->C_GetTokenInfo(slot, info);
}

CK_RV Cryptoki::openSession(CK_SLOT_ID slot,
                            CK_FLAGS flags,
                            void *application,
                            CK_NOTIFY notify,
                            CK_SESSION_HANDLE *session)
{
    return functions()->C_OpenSession(slot, flags, application, notify, session);
}

CK_RV Cryptoki::closeSession(CK_SESSION_HANDLE session)
{
    return functions()->C_CloseSession(session);
}

// The PIN goes with its length and needs no terminating null. Login state is shared by the
// application's sessions on the same token, so the effect is wider than the given session.
CK_RV Cryptoki::login(CK_SESSION_HANDLE session,
                      CK_USER_TYPE user,
                      CK_UTF8CHAR *pin,
                      CK_ULONG pinLength)
{
    return functions()->C_Login(session, user, pin, pinLength);
}

CK_RV Cryptoki::logout(CK_SESSION_HANDLE session)
{
    return functions()->C_Logout(session);
}

// The search stays active in the session until findObjectsFinal(); starting another before that
// gives CKR_OPERATION_ACTIVE.
CK_RV Cryptoki::findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count)
{
    return functions()->C_FindObjectsInit(session, templ, count);
}

// Fetches the next batch of handles; a count of zero marks the end of the search.
CK_RV Cryptoki::findObjects(CK_SESSION_HANDLE session,
                            CK_OBJECT_HANDLE *objects,
                            CK_ULONG maxObjects,
                            CK_ULONG *count)
{
    return functions()->C_FindObjects(session, objects, maxObjects, count);
}

CK_RV Cryptoki::findObjectsFinal(CK_SESSION_HANDLE session)
{
    return functions()->C_FindObjectsFinal(session);
}

CK_RV Cryptoki::createObject(CK_SESSION_HANDLE session,
                             CK_ATTRIBUTE *templ,
                             CK_ULONG count,
                             CK_OBJECT_HANDLE *object)
{
    return functions()->C_CreateObject(session, templ, count, object);
}

CK_RV Cryptoki::destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    return functions()->C_DestroyObject(session, object);
}

CK_RV Cryptoki::setAttributeValue(CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE object,
                                  CK_ATTRIBUTE *templ,
                                  CK_ULONG count)
{
    return functions()->C_SetAttributeValue(session, object, templ, count);
}

// An entry with a null value pointer asks for the length alone, which optionalAttribute() relies
// on.
CK_RV Cryptoki::getAttributeValue(CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE object,
                                  CK_ATTRIBUTE *templ,
                                  CK_ULONG count)
{
    return functions()->C_GetAttributeValue(session, object, templ, count);
}

CK_RV Cryptoki::digestInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism)
{
    return functions()->C_DigestInit(session, mechanism);
}

// Digests the whole input in one step after digestInit(). For input in parts, use digestUpdate()
// and digestFinal() instead; the two ways cannot be mixed in one operation.
CK_RV Cryptoki::digest(CK_SESSION_HANDLE session,
                       CK_BYTE *data,
                       CK_ULONG dataLength,
                       CK_BYTE *digest,
                       CK_ULONG *digestLength)
{
    return functions()->C_Digest(session, data, dataLength, digest, digestLength);
}

CK_RV Cryptoki::digestUpdate(CK_SESSION_HANDLE session, CK_BYTE *part, CK_ULONG partLength)
{
    return functions()->C_DigestUpdate(session, part, partLength);
}

CK_RV Cryptoki::digestFinal(CK_SESSION_HANDLE session, CK_BYTE *digest, CK_ULONG *digestLength)
{
    return functions()->C_DigestFinal(session, digest, digestLength);
}

CK_RV Cryptoki::generateKeyPair(CK_SESSION_HANDLE session,
                                CK_MECHANISM *mechanism,
                                CK_ATTRIBUTE *publicTemplate,
                                CK_ULONG publicCount,
                                CK_ATTRIBUTE *privateTemplate,
                                CK_ULONG privateCount,
                                CK_OBJECT_HANDLE *publicKey,
                                CK_OBJECT_HANDLE *privateKey)
{
    return functions()->C_GenerateKeyPair(session,
                                          mechanism,
                                          publicTemplate,
                                          publicCount,
                                          privateTemplate,
                                          privateCount,
                                          publicKey,
                                          privateKey);
}

CK_RV Cryptoki::signInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    return functions()->C_SignInit(session, mechanism, key);
}

// Needs signInit() first. A null signature pointer asks for the length and leaves the operation
// active, while a produced signature ends it, so the next one needs signInit() again.
CK_RV Cryptoki::sign(CK_SESSION_HANDLE session,
                     CK_BYTE *data,
                     CK_ULONG dataLength,
                     CK_BYTE *signature,
                     CK_ULONG *signatureLength)
{
    return functions()->C_Sign(session, data, dataLength, signature, signatureLength);
}

CK_RV Cryptoki::deriveKey(CK_SESSION_HANDLE session,
                          CK_MECHANISM *mechanism,
                          CK_OBJECT_HANDLE baseKey,
                          CK_ATTRIBUTE *templ,
                          CK_ULONG count,
                          CK_OBJECT_HANDLE *key)
{
    return functions()->C_DeriveKey(session, mechanism, baseKey, templ, count, key);
}

// Vector form of getSlotList(), with the limit of readList(): slots changes only on success with
// at least one entry.
CK_RV Cryptoki::slotList(CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID> &slots)
{
    return readList(slots, [this, tokenPresent](CK_SLOT_ID *buffer, CK_ULONG *count) {
        return getSlotList(tokenPresent, buffer, count);
    });
}

CK_RV Cryptoki::mechanismList(CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE> &mechanisms)
{
    return readList(mechanisms, [this, slot](CK_MECHANISM_TYPE *buffer, CK_ULONG *count) {
        return getMechanismList(slot, buffer, count);
    });
}

} // namespace orvalen::plugin::cryptoki
