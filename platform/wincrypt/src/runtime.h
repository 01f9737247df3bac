#pragma once

#include "handle_table.h"
#include "key_material.h"
#include "provider_context.h"
#include "signed_message_decoder.h"
#include "signed_message_encoder.h"
#include "wincrypt/wincrypt_standin.h"

#include <memory>
#include <string>

namespace orvalen::plugin::wincrypt::standin {

/// What a key handle stands for: a container key of a context, or a public key imported
/// from a public key information.
struct KeyObject
{
    std::shared_ptr<ProviderContext> context; ///< null for an imported public key
    DWORD keySpec = 0;
    std::shared_ptr<KeyMaterial> publicKey;
};

/// What a hash handle stands for.
struct HashObject
{
    std::shared_ptr<ProviderContext> context;
    ALG_ID algorithm = 0;
    OpensslPtr<EVP_MD_CTX> digest;
    std::string value; ///< the finished digest
    bool finished = false;
    std::mutex mutex; ///< guards digest, value and finished
};

/// What a message handle stands for: a message being encoded or one being decoded.
struct MessageObject
{
    std::unique_ptr<SignedMessageEncoder> encoder;
    std::unique_ptr<SignedMessageDecoder> decoder;
    std::mutex mutex; ///< guards the message for calls from several threads
};

/// The process-wide state of the stand-in: its handle tables and the password prompt.
class Runtime final
{
public:
    static HandleTable<ProviderContext> &providers();
    static HandleTable<KeyObject> &keys();
    static HandleTable<HashObject> &hashes();
    static HandleTable<MessageObject> &messages();

    static void setPrompt(STANDIN_PASSWORD_PROMPT prompt, void *context);

    static bool hasPrompt();

    /// Asks the registered prompt; ERROR_CANCELLED when there is none or it cancels.
    static std::string askPassword(DWORD reason,
                                   const std::string &provider,
                                   const std::string &container,
                                   DWORD failedAttempts);
};

} // namespace orvalen::plugin::wincrypt::standin
