/*
 * Keeps the state behind one provider handle: its container, if it has one, the password and the
 * private keys already opened. A request for a private key looks in the opened keys, then tries
 * the container with the password held, and asks the user only when the key is protected and no
 * password is known. Setting a password or storing a key changes the same state, so what they
 * leave decides whether later calls prompt. The mutex is recursive because requireKey and storeKey
 * call privateKey while holding it.
 */
#include "provider_context.h"

#include "api_error.h"
#include "runtime.h"

#include <openssl/crypto.h>

namespace orvalen::plugin::wincrypt::standin {

ProviderContext::ProviderContext(ProviderEntry provider,
                                 boost::optional<KeyContainer> container,
                                 DWORD flags)
    : provider_(std::move(provider))
    , container_(std::move(container))
    , silent_((flags & CRYPT_SILENT) != 0)
{}

ProviderContext::~ProviderContext()
{
    if (password_ && !password_->empty()) {
        OPENSSL_cleanse(&(*password_)[0], password_->size());
    }
}

const KeyContainer &ProviderContext::container() const
{
    if (!container_) {
        fail(NTE_BAD_KEYSET);
    }
    return *container_;
}

std::string ProviderContext::paramSet() const
{
    return paramSet_;
}

void ProviderContext::setParamSet(const std::string &oid)
{
    paramSet_ = oid;
}

// Fills both password_ and unlocked_[keySpec], and privateKey relies on the second. With a
// password already held it returns without opening anything, so privateKey calls it just when
// there is none. It takes no lock itself: the caller must hold the mutex.
std::string ProviderContext::unlockPassword(DWORD keySpec)
{
    if (password_) {
        return *password_;
    }
    if (silent_) {
        fail(NTE_SILENT_CONTEXT);
    }
    std::string password = Runtime::askPassword(
        STANDIN_PROMPT_UNLOCK, provider_.name, container().name(), failedAttempts_);
    try {
        // Opening the key is the test of the password. C++17 evaluates the right side first, so a
        // wrong password leaves no null entry in unlocked_ that would later pass for an opened
        // key.
        unlocked_[keySpec] = container().privateKey(keySpec, &password);
    } catch (const ApiError &error) {
        if (error.code() == SCARD_W_WRONG_CHV) {
            ++failedAttempts_;
        }
        OPENSSL_cleanse(&password[0], password.size());
        throw;
    }
    password_ = password;
    OPENSSL_cleanse(&password[0], password.size());
    return *password_;
}

std::shared_ptr<KeyMaterial> ProviderContext::privateKey(DWORD keySpec)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto found = unlocked_.find(keySpec);
    if (found != unlocked_.end()) {
        return found->second;
    }
    const KeyContainer &keys = container();
    if (!keys.hasKey(keySpec)) {
        fail(NTE_NO_KEY);
    }
    std::shared_ptr<KeyMaterial> key;
    try {
        key = keys.privateKey(keySpec, password_ ? &*password_ : nullptr);
    } catch (const ApiError &error) {
        if (error.code() != SCARD_W_WRONG_CHV) {
            throw;
        }
        // Forgetting the password makes the next call prompt, or fail in a silent context, instead
        // of trying the same one again.
        if (password_) {
            // The password given for this context no longer opens the key.
            password_.reset();
            ++failedAttempts_;
            throw;
        }
        unlockPassword(keySpec);
        return unlocked_.at(keySpec);
    }
    unlocked_[keySpec] = key;
    return key;
}

void ProviderContext::requireKey(DWORD keySpec, const KeyMaterial &expected)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const KeyContainer &keys = container();
    if (!keys.publicKey(keySpec)->samePublicKey(expected)) {
        fail(NTE_BAD_PUBLIC_KEY);
    }
    // The private key is compared too, but only if this needs no prompt; otherwise the matching
    // public key has to do.
    const bool opensNow =
        unlocked_.count(keySpec) != 0 || password_ || !keys.isKeyProtected(keySpec);
    if (opensNow && !privateKey(keySpec)->samePublicKey(expected)) {
        fail(NTE_BAD_PUBLIC_KEY);
    }
}

void ProviderContext::setPassword(const std::string &password)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const KeyContainer &keys = container();
    if (keys.isProtected()) {
        // Keys are gathered aside, so if the first opens and the second does not, unlocked_ and
        // password_ stay as they were and at most the attempt count grows.
        std::map<DWORD, std::shared_ptr<KeyMaterial>> opened;
        for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            if (!keys.hasKey(spec)) {
                continue;
            }
            try {
                opened[spec] = keys.privateKey(spec, &password);
            } catch (const ApiError &error) {
                if (error.code() == SCARD_W_WRONG_CHV) {
                    ++failedAttempts_;
                }
                throw;
            }
        }
        unlocked_ = std::move(opened);
        failedAttempts_ = 0;
    } else if (!keys.isEmpty()) {
        // A container without a password accepts any: there is nothing to check.
        return;
    }
    password_ = password;
}

bool ProviderContext::passwordNeeded()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return container().isProtected() && !password_ && unlocked_.empty();
}

void ProviderContext::storeKey(DWORD keySpec, const KeyMaterial &key)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const KeyContainer &keys = container();
    boost::optional<std::string> password;
    if (keys.isProtected()) {
        // Unless this key is already open, privateKey tries the held password or asks for one, so
        // it has to run before password_ is read.
        const DWORD other = keys.hasKey(AT_KEYEXCHANGE) ? AT_KEYEXCHANGE : AT_SIGNATURE;
        privateKey(other);
        password = password_;
    } else if (keys.isEmpty()) {
        if (password_) {
            password = password_;
        } else if (!silent_) {
            try {
                std::string chosen = Runtime::askPassword(
                    STANDIN_PROMPT_NEW_PASSWORD, provider_.name, keys.name(), 0);
                if (!chosen.empty()) {
                    password = chosen;
                    OPENSSL_cleanse(&chosen[0], chosen.size());
                }
            } catch (const ApiError &error) {
                // Without a prompt the container simply gets no password.
                if (error.code() != ERROR_CANCELLED || Runtime::hasPrompt()) {
                    throw;
                }
            }
        }
    }
    keys.storeKey(keySpec, key, password && !password->empty() ? &*password : nullptr);
    if (password && !password->empty()) {
        password_ = password;
    }
    // An entry opened earlier belongs to the replaced key; dropping it makes privateKey read the
    // new one from the container.
    unlocked_.erase(keySpec);
}

} // namespace orvalen::plugin::wincrypt::standin
