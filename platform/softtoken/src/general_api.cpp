// Entry points for the library, slots, sessions, PINs and objects.

#include "api.h"
#include "module_state.h"
#include "object_templates.h"
#include "root_folder.h"

#include <algorithm>
#include <cstring>

namespace orvalen::plugin::softtoken::api {

namespace {

// Stands for no login when compared with Token::loggedIn(). Zero cannot serve for this, because
// CKU_SO is 0.
constexpr CK_USER_TYPE nobody = static_cast<CK_USER_TYPE>(-1);

// Fills a fixed-width PKCS#11 text field, which is padded with blanks and has no terminating zero:
// "Orvalen" in the 32-byte manufacturerID gives 7 letters and 25 blanks. A text longer than size
// is cut.
void padded(unsigned char *field, std::size_t size, const char *text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

/// A PIN argument as bytes; false for a null pointer with a length.
bool pinText(const CK_UTF8CHAR *pin, CK_ULONG length, std::string &text)
{
    if (pin == nullptr && length != 0) {
        return false;
    }
    text.assign(reinterpret_cast<const char *>(pin), pin != nullptr ? length : 0);
    return true;
}

// True when the object holds each wanted attribute with exactly the same bytes; an attribute the
// object lacks is a mismatch. An empty template matches every object, since the loop then has
// nothing to reject.
bool matches(const TokenObject &object, const object_templates::Attributes &wanted)
{
    for (const auto &[type, value] : wanted) {
        const auto found = object.attributes.find(type);
        if (found == object.attributes.end() || found->second != value) {
            return false;
        }
    }
    return true;
}

} // namespace

// Locks and catches by itself instead of going through guarded, which hands its callback a
// ModuleState that does not exist yet. The catch turns any C++ exception into a return code for
// the caller.
CK_RV initialize(void *arguments)
{
    try {
        if (arguments != nullptr) {
            const auto *init = static_cast<const CK_C_INITIALIZE_ARGS *>(arguments);
            if (init->pReserved != nullptr) {
                return CKR_ARGUMENTS_BAD;
            }
            // The four mutex callbacks must come all together or not at all; three of the four
            // give CKR_ARGUMENTS_BAD. None at all is accepted whatever the flags say.
            const bool someCallbacks = init->CreateMutex != nullptr || init->DestroyMutex != nullptr
                                       || init->LockMutex != nullptr
                                       || init->UnlockMutex != nullptr;
            const bool allCallbacks = init->CreateMutex != nullptr && init->DestroyMutex != nullptr
                                      && init->LockMutex != nullptr && init->UnlockMutex != nullptr;
            if (someCallbacks && !allCallbacks) {
                return CKR_ARGUMENTS_BAD;
            }
            // The module locks with the operating system's primitives only.
            if (allCallbacks && (init->flags & CKF_OS_LOCKING_OK) == 0) {
                return CKR_CANT_LOCK;
            }
        }
        // The check and the creation happen under one lock, so two threads calling at once cannot
        // both create the state. Once the first has succeeded, the second gets
        // CKR_CRYPTOKI_ALREADY_INITIALIZED.
        const std::lock_guard<std::mutex> lock(ModuleState::mutex());
        if (ModuleState::instance() != nullptr) {
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        }
        return ModuleState::initialize();
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

CK_RV finalize(void *reserved)
{
    if (reserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([](ModuleState &) { return ModuleState::finalize(); });
}

CK_RV getInfo(CK_INFO *info)
{
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([info](ModuleState &) {
        std::memset(info, 0, sizeof *info);
        info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
        padded(info->manufacturerID, sizeof info->manufacturerID, "Orvalen");
        padded(info->libraryDescription, sizeof info->libraryDescription, "Orvalen soft token");
        info->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

// A null slots asks for the number only, and a second call fetches the IDs. The unnamed first
// argument, the token-present filter, has no effect. Each call scans again, so the number may grow
// between the two and the caller must be ready for CKR_BUFFER_TOO_SMALL.
CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID *slots, CK_ULONG *count)
{
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&](ModuleState &state) {
        state.scan();
        // A folder refused since C_Initialize: its tokens are gone (those in use stay open).
        if (!RootFolder::refusal().empty()) {
            return CKR_GENERAL_ERROR;
        }
        const std::vector<CK_SLOT_ID> present = state.slots();
        if (slots == nullptr) {
            *count = present.size();
            return CKR_OK;
        }
        // On entry *count is the room in slots, on return the number present. With room for 2 and
        // 3 present, nothing is copied and *count becomes 3, so the caller can retry.
        if (*count < present.size()) {
            *count = present.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(present.begin(), present.end(), slots);
        *count = present.size();
        return CKR_OK;
    });
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO *info)
{
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&](ModuleState &state) {
        if (state.token(slot) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        std::memset(info, 0, sizeof *info);
        const std::string description = "Orvalen soft token slot " + std::to_string(slot);
        padded(info->slotDescription, sizeof info->slotDescription, description.c_str());
        padded(info->manufacturerID, sizeof info->manufacturerID, "Orvalen");
        info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        info->hardwareVersion = {1, 0};
        info->firmwareVersion = {1, 0};
        return CKR_OK;
    });
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info)
{
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&](ModuleState &state) {
        Token *token = state.token(slot);
        if (token == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        // The PIN flags follow the counters that every process sharing the token updates.
        token->reloadCounters();
        // The structure is not zeroed here as in getSlotInfo, so all fields but the two session
        // counts depend on token->info. The counts come from ModuleState and are set afterwards.
        token->info(*info);
        info->ulSessionCount = state.sessionCount(slot, false);
        info->ulRwSessionCount = state.sessionCount(slot, true);
        return CKR_OK;
    });
}

// Needs the security officer logged in and a read-write session, tested in that order: a normal
// user on a read-only session gets CKR_USER_NOT_LOGGED_IN, not CKR_SESSION_READ_ONLY.
CK_RV initPin(CK_SESSION_HANDLE handle, CK_UTF8CHAR *pin, CK_ULONG length)
{
    std::string text;
    if (!pinText(pin, length, text)) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = withSession(handle, [&](ModuleState &, Session &session, Token &token) {
        if (token.loggedIn() != CKU_SO) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        if (!session.readWrite()) {
            return CKR_SESSION_READ_ONLY;
        }
        return token.initPin(text);
    });
    // The wipe stands after withSession and not inside the lambda, so the PIN copy is also cleared
    // when the login state or session mode was refused.
    key_material::wipe(text);
    return rv;
}

CK_RV setPin(CK_SESSION_HANDLE handle,
             CK_UTF8CHAR *oldPin,
             CK_ULONG oldLength,
             CK_UTF8CHAR *newPin,
             CK_ULONG newLength)
{
    std::string oldText;
    std::string newText;
    if (!pinText(oldPin, oldLength, oldText) || !pinText(newPin, newLength, newText)) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = withSession(handle, [&](ModuleState &, Session &session, Token &token) {
        if (!session.readWrite()) {
            return CKR_SESSION_READ_ONLY;
        }
        return token.setPin(oldText, newText);
    });
    key_material::wipe(oldText);
    key_material::wipe(newText);
    return rv;
}

// The application pointer and the notify callback are dropped. Slot and flags are passed on as
// given for state.open to judge.
CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, void *, CK_NOTIFY, CK_SESSION_HANDLE *session)
{
    if (session == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&](ModuleState &state) { return state.open(slot, flags, *session); });
}

CK_RV closeSession(CK_SESSION_HANDLE handle)
{
    return withSession(handle, [&](ModuleState &state, Session &, Token &) {
        state.close(handle);
        return CKR_OK;
    });
}

CK_RV closeAllSessions(CK_SLOT_ID slot)
{
    return guarded([&](ModuleState &state) {
        if (state.token(slot) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        state.closeAll(slot);
        return CKR_OK;
    });
}

CK_RV getSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO *info)
{
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &token) {
        std::memset(info, 0, sizeof *info);
        info->slotID = session.slot;
        info->flags = session.flags;
        // The state is worked out from the token's login and the session's own mode, so sessions
        // of one token can differ only in the mode. The officer has no read-only state, as login
        // refuses the officer while a read-only session exists.
        switch (token.loggedIn()) {
        case CKU_SO:
            info->state = CKS_RW_SO_FUNCTIONS;
            break;
        case CKU_USER:
            info->state = session.readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
            break;
        default:
            info->state = session.readWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
            break;
        }
        return CKR_OK;
    });
}

// The order of the tests picks the error: with the user logged in, another user login gives
// CKR_USER_ALREADY_LOGGED_IN and an officer login CKR_USER_ANOTHER_ALREADY_LOGGED_IN. The PIN
// reaches Token::login only when nobody is logged in.
CK_RV login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG length)
{
    std::string text;
    if (!pinText(pin, length, text)) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = withSession(handle, [&](ModuleState &state, Session &session, Token &token) {
        if (user != CKU_USER && user != CKU_SO) {
            return CKR_USER_TYPE_INVALID;
        }
        if (token.loggedIn() == user) {
            return CKR_USER_ALREADY_LOGGED_IN;
        }
        if (token.loggedIn() != nobody) {
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        }
        // With true, sessionCount counts the read-write sessions, with false all of them, so a
        // difference means that at least one is read-only. With 3 sessions of which 2 are
        // read-write, 2 != 3 refuses the officer.
        if (user == CKU_SO
            && state.sessionCount(session.slot, true) != state.sessionCount(session.slot, false)) {
            return CKR_SESSION_READ_ONLY_EXISTS;
        }
        // A null PIN and an empty one both become an empty text in pinText; the last argument
        // keeps them apart for the token.
        return token.login(user, text, pin == nullptr && length == 0);
    });
    key_material::wipe(text);
    return rv;
}

CK_RV logout(CK_SESSION_HANDLE handle)
{
    return withSession(handle, [&](ModuleState &, Session &, Token &token) {
        if (token.loggedIn() == nobody) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        token.logout();
        return CKR_OK;
    });
}

// Builds the object completely before adding it: the template is read, newObject fills a
// TokenObject, then session mode and login are checked against the flags of that result. A refusal
// at any of these steps returns before token.add.
CK_RV createObject(CK_SESSION_HANDLE handle,
                   CK_ATTRIBUTE *attributes,
                   CK_ULONG count,
                   CK_OBJECT_HANDLE *object)
{
    if (object == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &token) {
        object_templates::Attributes values;
        if (const CK_RV rv = object_templates::read(attributes, count, values); rv != CKR_OK) {
            return rv;
        }
        auto created = std::make_shared<TokenObject>();
        if (const CK_RV rv = object_templates::newObject(values, *created); rv != CKR_OK) {
            return rv;
        }
        const bool onToken = created->flag(CKA_TOKEN);
        if (onToken && !session.readWrite()) {
            return CKR_SESSION_READ_ONLY;
        }
        if (created->flag(CKA_PRIVATE) && token.loggedIn() != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        // Owner 0 marks a token object, any other value the session that made it. destroyObject
        // and setAttributeValue rely on this to demand a read-write session for token objects
        // only.
        created->owner = onToken ? 0 : handle;
        *object = token.add(std::move(created));
        // Handle 0 is never valid in PKCS#11, so it can stand for a failed add; the caller's
        // *object is then 0 as well.
        return *object != 0 ? CKR_OK : CKR_DEVICE_ERROR;
    });
}

CK_RV destroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
    return withSession(handle, [&](ModuleState &state, Session &session, Token &token) {
        const auto found = state.object(handle, object);
        if (!found) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        if (found->owner == 0 && !session.readWrite()) {
            return CKR_SESSION_READ_ONLY;
        }
        return token.destroy(object) ? CKR_OK : CKR_DEVICE_ERROR;
    });
}

CK_RV getObjectSize(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG *size)
{
    if (size == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &state, Session &, Token &) {
        const auto found = state.object(handle, object);
        if (!found) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        *size = found->serialize().size();
        return CKR_OK;
    });
}

// Answers each attribute on its own and goes on after a failure, so one bad entry does not keep
// the others from being filled. A later failure replaces an earlier one: a sensitive attribute
// followed by a short buffer returns CKR_BUFFER_TOO_SMALL. The failed entries are those with
// ulValueLen set to CK_UNAVAILABLE_INFORMATION.
CK_RV getAttributeValue(CK_SESSION_HANDLE handle,
                        CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE *attributes,
                        CK_ULONG count)
{
    if (attributes == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &state, Session &, Token &) {
        const auto found = state.object(handle, object);
        if (!found) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        CK_RV result = CKR_OK;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE &attribute = attributes[i];
            const auto value = found->attributes.find(attribute.type);
            // Tested before the null-pointer query, so that not even the length of a sensitive
            // value is given out.
            if (object_templates::isSensitive(*found, attribute.type)) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_ATTRIBUTE_SENSITIVE;
            } else if (value == found->attributes.end()) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_ATTRIBUTE_TYPE_INVALID;
            } else if (attribute.pValue == nullptr) {
                attribute.ulValueLen = value->second.size();
            } else if (attribute.ulValueLen < value->second.size()) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
            } else {
                value->second.copy(static_cast<char *>(attribute.pValue), value->second.size());
                attribute.ulValueLen = value->second.size();
            }
        }
        return result;
    });
}

// All or nothing: the new values go into a copy, and the live object changes only after that copy
// has been saved. One attribute that isChangeable refuses, or a failed save, leaves the live
// object as it was.
CK_RV setAttributeValue(CK_SESSION_HANDLE handle,
                        CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE *attributes,
                        CK_ULONG count)
{
    return withSession(handle, [&](ModuleState &state, Session &session, Token &token) {
        const auto found = state.object(handle, object);
        if (!found) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        if (found->owner == 0 && !session.readWrite()) {
            return CKR_SESSION_READ_ONLY;
        }
        if (!found->flag(CKA_MODIFIABLE, true)) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        object_templates::Attributes values;
        if (const CK_RV rv = object_templates::read(attributes, count, values); rv != CKR_OK) {
            return rv;
        }
        TokenObject changed = *found;
        for (const auto &[type, value] : values) {
            if (!object_templates::isChangeable(type)) {
                return CKR_ATTRIBUTE_READ_ONLY;
            }
            changed.attributes[type] = value;
        }
        if (!token.save(changed)) {
            return CKR_DEVICE_ERROR;
        }
        found->attributes = std::move(changed.attributes);
        return CKR_OK;
    });
}

// Collects all matching handles at once, and findObjects then hands them out in pieces. An object
// created after this call is therefore missing from the result. A session runs one search at a
// time, until findObjectsFinal ends it.
CK_RV findObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    return withSession(handle, [&](ModuleState &state, Session &session, Token &token) {
        if (session.finding) {
            return CKR_OPERATION_ACTIVE;
        }
        object_templates::Attributes wanted;
        if (const CK_RV rv = object_templates::read(attributes, count, wanted); rv != CKR_OK) {
            return rv;
        }
        // Objects another process wrote since the last look are seen too.
        token.refresh();
        session.found.clear();
        for (const auto &[objectHandle, object] : token.objects()) {
            if (state.visible(handle, token, *object) && matches(*object, wanted)) {
                session.found.push_back(objectHandle);
            }
        }
        session.position = 0;
        session.finding = true;
        return CKR_OK;
    });
}

// With 5 handles found and a maximum of 2, successive calls give 2, 2, 1 and then 0. A count of 0
// with CKR_OK tells the caller that the list is used up, but the search stays active until
// findObjectsFinal.
CK_RV findObjects(CK_SESSION_HANDLE handle,
                  CK_OBJECT_HANDLE *objects,
                  CK_ULONG maximum,
                  CK_ULONG *count)
{
    if (count == nullptr || (objects == nullptr && maximum != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        if (!session.finding) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        const std::size_t left = session.found.size() - session.position;
        const std::size_t taken = std::min<std::size_t>(left, maximum);
        std::copy_n(
            session.found.begin() + static_cast<std::ptrdiff_t>(session.position), taken, objects);
        session.position += taken;
        *count = taken;
        return CKR_OK;
    });
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE handle)
{
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        if (!session.finding) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // Ends the search even if handles were left over. The position can stay as it is, since
        // findObjectsInit sets it back to 0.
        session.finding = false;
        session.found.clear();
        return CKR_OK;
    });
}

CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot, void *reserved)
{
    if (slot == nullptr || reserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // A poll reports tokens made or removed in the root folder since the last look, one
    // slot a call; a blocking wait is not offered.
    return guarded([flags, slot](ModuleState &state) {
        if ((flags & CKF_DONT_BLOCK) == 0) {
            return CKR_FUNCTION_NOT_SUPPORTED;
        }
        // A caller learns of several changes by calling again until it gets CKR_NO_EVENT.
        return state.nextSlotEvent(*slot) ? CKR_OK : CKR_NO_EVENT;
    });
}

// A legacy PKCS#11 call with one fixed answer; withSession still gets to refuse the handle first.
CK_RV getFunctionStatus(CK_SESSION_HANDLE handle)
{
    return withSession(handle,
                       [](ModuleState &, Session &, Token &) { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV cancelFunction(CK_SESSION_HANDLE handle)
{
    return withSession(handle,
                       [](ModuleState &, Session &, Token &) { return CKR_FUNCTION_NOT_PARALLEL; });
}

} // namespace orvalen::plugin::softtoken::api
