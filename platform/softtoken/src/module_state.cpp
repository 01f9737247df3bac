/*
 * Holds the module's live state, tokens by slot and sessions by handle, in a single process-wide
 * object. initialize builds and publishes it, finalize destroys it, and instance is null outside
 * that span. No method here takes the lock, so holding mutex() is up to the caller. The token
 * folder is compared with two separate records: scan updates the loaded tokens, while
 * nextSlotEvent updates only what has been reported.
 */
#include "module_state.h"

#include "root_folder.h"
#include "vendor_library.h"

#include <algorithm>

namespace orvalen::plugin::softtoken {

namespace {

std::unique_ptr<ModuleState> &current()
{
    static std::unique_ptr<ModuleState> state;
    return state;
}

} // namespace

// Kept outside the state object so that it can be held while that object is created or destroyed.
std::mutex &ModuleState::mutex()
{
    static std::mutex mutex;
    return mutex;
}

ModuleState *ModuleState::instance()
{
    return current().get();
}

CK_RV ModuleState::initialize()
{
    // Tokens in a folder that others could fill are not this user's: nothing is read.
    if (key_material::gostEngine() == nullptr || !RootFolder::refusal().empty()) {
        return CKR_GENERAL_ERROR;
    }
    auto state = std::make_unique<ModuleState>();
    state->scan();
    // The starting point for nextSlotEvent: tokens already there now are not reported as new.
    state->eventTokens_ = presentTokens();
    current() = std::move(state);
    return CKR_OK;
}

CK_RV ModuleState::finalize()
{
    current().reset();
    return CKR_OK;
}

void ModuleState::scan()
{
    const auto slots = RootFolder::slots();
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        const bool present = std::find(slots.begin(), slots.end(), it->first) != slots.end();
        // A token whose slot has gone stays loaded while sessions are open on it, so that they can
        // still reach it.
        it = !present && sessionCount(it->first, false) == 0 ? tokens_.erase(it) : std::next(it);
    }
    for (const unsigned long slot : slots) {
        TokenConfig config;
        // A loaded token is skipped, which preserves its login and its session objects.
        if (tokens_.count(slot) != 0 || !Token::readConfig(slot, config)
            || !VendorLibrary::presents(config.model)) {
            continue;
        }
        if (auto token = Token::load(slot)) {
            tokens_[slot] = std::move(token);
        }
    }
}

std::map<CK_SLOT_ID, std::string> ModuleState::presentTokens()
{
    std::map<CK_SLOT_ID, std::string> tokens;
    for (const unsigned long slot : RootFolder::slots()) {
        TokenConfig config;
        if (Token::readConfig(slot, config) && VendorLibrary::presents(config.model)) {
            // soWrap serves as the token's identity: a different value in the same slot counts as
            // a new token.
            tokens[slot] = config.soWrap;
        }
    }
    return tokens;
}

// Reports one change per call and records it. With slot 1 remembered and only slot 2 present, the
// first call gives 2, the second gives 1 as removed, and the third returns false.
bool ModuleState::nextSlotEvent(CK_SLOT_ID &slot)
{
    const auto present = presentTokens();
    for (const auto &[number, identity] : present) {
        const auto seen = eventTokens_.find(number);
        if (seen == eventTokens_.end() || seen->second != identity) {
            eventTokens_[number] = identity;
            slot = number;
            return true;
        }
    }
    for (const auto &entry : eventTokens_) {
        if (present.count(entry.first) == 0) {
            slot = entry.first;
            // Erasing invalidates the loop's position, so the function must return straight away.
            eventTokens_.erase(entry.first);
            return true;
        }
    }
    return false;
}

std::vector<CK_SLOT_ID> ModuleState::slots() const
{
    std::vector<CK_SLOT_ID> result;
    for (const auto &entry : tokens_) {
        result.push_back(entry.first);
    }
    return result;
}

Token *ModuleState::token(CK_SLOT_ID slot)
{
    const auto found = tokens_.find(slot);
    return found != tokens_.end() ? found->second.get() : nullptr;
}

Session *ModuleState::session(CK_SESSION_HANDLE handle)
{
    const auto found = sessions_.find(handle);
    return found != sessions_.end() ? &found->second : nullptr;
}

CK_RV ModuleState::open(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE &handle)
{
    Token *token = this->token(slot);
    if (token == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    // A read-only session cannot exist beside a security officer login.
    if ((flags & CKF_RW_SESSION) == 0 && token->loggedIn() == CKU_SO) {
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    handle = nextSession_++;
    Session &session = sessions_[handle];
    session.slot = slot;
    session.flags = flags;
    return CKR_OK;
}

void ModuleState::close(CK_SESSION_HANDLE handle)
{
    const auto found = sessions_.find(handle);
    if (found == sessions_.end()) {
        return;
    }
    // Copied first, because the erase below destroys the session it is read from.
    const CK_SLOT_ID slot = found->second.slot;
    sessions_.erase(found);
    if (Token *token = this->token(slot)) {
        token->dropSessionObjects(handle);
        // The closed session is already erased, so zero means it was the last one on the slot, and
        // that ends the login.
        if (sessionCount(slot, false) == 0) {
            token->logout();
        }
    }
}

void ModuleState::closeAll(CK_SLOT_ID slot)
{
    // Handles are gathered first because close erases from the map being walked.
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto &[handle, session] : sessions_) {
        if (session.slot == slot) {
            handles.push_back(handle);
        }
    }
    for (const auto handle : handles) {
        close(handle);
    }
}

std::size_t ModuleState::sessionCount(CK_SLOT_ID slot, bool readWriteOnly) const
{
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [&](const auto &entry) {
            return entry.second.slot == slot && (!readWriteOnly || entry.second.readWrite());
        }));
}

// Owner 0 marks an object that belongs to no session. Others are seen only through the session
// that owns them, and private ones need a user login; a security officer login does not reveal
// them.
bool ModuleState::visible(CK_SESSION_HANDLE handle,
                          const Token &token,
                          const TokenObject &object) const
{
    return (object.owner == 0 || object.owner == handle)
           && (!object.flag(CKA_PRIVATE) || token.loggedIn() == CKU_USER);
}

// An unknown session, a missing object and a hidden one all give null, so a caller cannot tell
// that a private object exists.
std::shared_ptr<TokenObject> ModuleState::object(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
    Session *session = this->session(handle);
    Token *token = session != nullptr ? this->token(session->slot) : nullptr;
    auto found = token != nullptr ? token->object(object) : nullptr;
    return found && visible(handle, *token, *found) ? found : nullptr;
}

} // namespace orvalen::plugin::softtoken
