/*
 * Holds what the whole process shares: one handle table for each kind of object, and the password
 * prompt with its context. A table is built when first asked for, which the language makes safe
 * between threads. The prompt and its context change together under one lock, and asking for a
 * password works on a copy of the pair.
 */
#include "runtime.h"

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

namespace {

std::mutex promptMutex; // guards prompt and promptContext
STANDIN_PASSWORD_PROMPT prompt = nullptr;
void *promptContext = nullptr;

} // namespace

HandleTable<ProviderContext> &Runtime::providers()
{
    static HandleTable<ProviderContext> table;
    return table;
}

HandleTable<KeyObject> &Runtime::keys()
{
    static HandleTable<KeyObject> table;
    return table;
}

HandleTable<HashObject> &Runtime::hashes()
{
    static HandleTable<HashObject> table;
    return table;
}

HandleTable<MessageObject> &Runtime::messages()
{
    static HandleTable<MessageObject> table;
    return table;
}

void Runtime::setPrompt(STANDIN_PASSWORD_PROMPT callback, void *context)
{
    std::lock_guard<std::mutex> lock(promptMutex);
    prompt = callback;
    promptContext = context;
}

// Only a hint: the prompt may change right afterwards, so `askPassword` tests its own copy.
bool Runtime::hasPrompt()
{
    std::lock_guard<std::mutex> lock(promptMutex);
    return prompt != nullptr;
}

std::string Runtime::askPassword(DWORD reason,
                                 const std::string &provider,
                                 const std::string &container,
                                 DWORD failedAttempts)
{
    STANDIN_PASSWORD_PROMPT callback;
    void *context;
    {
        // Released before the callback runs, so that the callback may itself call `setPrompt`
        // without a deadlock.
        std::lock_guard<std::mutex> lock(promptMutex);
        callback = prompt;
        context = promptContext;
    }
    if (callback == nullptr) {
        fail(ERROR_CANCELLED);
    }
    STANDIN_PROMPT_INFO info{reason, provider.c_str(), container.c_str(), failedAttempts};
    std::vector<char> buffer(1024, '\0');
    const DWORD answer = callback(&info, buffer.data(), static_cast<DWORD>(buffer.size()), context);
    // Ends an answer that fills the buffer without a terminator, at 1023 characters.
    buffer.back() = '\0';
    std::string password(buffer.data());
    // A plain `memset` before the buffer is freed could be optimised away.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (answer != ERROR_SUCCESS) {
        OPENSSL_cleanse(&password[0], password.size());
        fail(answer == SCARD_W_CANCELLED_BY_USER ? SCARD_W_CANCELLED_BY_USER : ERROR_CANCELLED);
    }
    return password;
}

} // namespace orvalen::plugin::wincrypt::standin
