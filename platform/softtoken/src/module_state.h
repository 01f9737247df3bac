#pragma once

#include "key_material.h"
#include "token.h"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace orvalen::plugin::softtoken {

struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

/// One digest, signing or verification operation of a session.
struct Operation final
{
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    /// The digest that a digest or hash-and-sign mechanism computes in software; null for
    /// mechanisms that take prepared input.
    const EVP_MD *md = nullptr;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context;
    /// Input of a mechanism without digest, collected over update calls.
    std::string input;
    /// Whether an update call has been made (then only the final call may end it).
    bool updated = false;
    /// The opened key of a signing or verification operation, kept only while it runs.
    Pkey key;

    void reset()
    {
        key_material::wipe(input);
        *this = Operation();
    }
};

/// One open session.
struct Session final
{
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t position = 0;
    Operation digest;
    Operation sign;
    Operation verify;

    bool readWrite() const { return (flags & CKF_RW_SESSION) != 0; }
};

/// Everything the module holds between C_Initialize and C_Finalize: the tokens of the root
/// folder and the open sessions. One mutex (`mutex()`) guards all of it; every entry point
/// holds it for its whole call.
class ModuleState final
{
public:
    static std::mutex &mutex();

    /// The state, or null before C_Initialize; the caller holds `mutex()`.
    static ModuleState *instance();

    static CK_RV initialize();
    static CK_RV finalize();

    /// Picks up tokens that were added to the root folder and drops those that are gone
    /// (unless a session is open on them).
    void scan();

    /// A slot whose token was created, replaced or removed in the root folder since the last
    /// event reported (or C_Initialize); false when there is none. Each change is told once.
    bool nextSlotEvent(CK_SLOT_ID &slot);

    /// The slots that hold a token, ascending.
    std::vector<CK_SLOT_ID> slots() const;

    /// The token of a slot, or null.
    Token *token(CK_SLOT_ID slot);

    Session *session(CK_SESSION_HANDLE handle);

    CK_RV open(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE &handle);

    /// Closes a session: drops its session objects and, with the last session of its token,
    /// logs the token out.
    void close(CK_SESSION_HANDLE handle);

    void closeAll(CK_SLOT_ID slot);

    std::size_t sessionCount(CK_SLOT_ID slot, bool readWriteOnly) const;

    /// An object that a session may see: a token object or its own session object, and a
    /// private object only while the user is logged in. Null otherwise.
    std::shared_ptr<TokenObject> object(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object);

    bool visible(CK_SESSION_HANDLE handle, const Token &token, const TokenObject &object) const;

private:
    std::map<CK_SLOT_ID, std::unique_ptr<Token>> tokens_;
    std::map<CK_SESSION_HANDLE, Session> sessions_;
    CK_SESSION_HANDLE nextSession_ = 1;
    /// The tokens this copy presents as slot events last saw them, by the token's identity
    /// (its wrapped SO key, new with every token made).
    std::map<CK_SLOT_ID, std::string> eventTokens_;

    static std::map<CK_SLOT_ID, std::string> presentTokens();
};

/// Runs an entry point's body under the module's lock, with the module initialised; turns an
/// exception into a PKCS#11 result (no exception leaves the module).
template <typename Body>
CK_RV guarded(Body &&body)
{
    try {
        const std::lock_guard<std::mutex> lock(ModuleState::mutex());
        ModuleState *state = ModuleState::instance();
        if (state == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        return body(*state);
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

/// As `guarded`, for a call on a session: the body gets the state, the session and its token.
template <typename Body>
CK_RV withSession(CK_SESSION_HANDLE handle, Body &&body)
{
    return guarded([&](ModuleState &state) -> CK_RV {
        Session *session = state.session(handle);
        if (session == nullptr) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        Token *token = state.token(session->slot);
        if (token == nullptr) {
            return CKR_DEVICE_REMOVED;
        }
        return body(state, *session, *token);
    });
}

} // namespace orvalen::plugin::softtoken
