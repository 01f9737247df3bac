// Entry points for signatures, their verification and key pair generation.

#include "api.h"
#include "module_state.h"
#include "object_templates.h"
#include "operation_steps.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvalen::plugin::softtoken::api {

using operation_steps::bytes;
using operation_steps::startDigest;
using operation_steps::update;

namespace {

/// A signing mechanism: the key kind it takes and the digest it computes first (0 when it
/// signs prepared input).
struct SignRow
{
    CK_MECHANISM_TYPE type;
    KeyKind kind;
    CK_MECHANISM_TYPE digest;
};

// Looks a mechanism up by exact type. The table is static, so the returned pointer stays valid
// after the call; a type that is not listed gives null, which startKeyOperation reports as an
// invalid mechanism.
const SignRow *signRow(CK_MECHANISM_TYPE type)
{
    // Signing and verification share these rows. CKM_SHA256_RSA_PKCS, for example, needs an RSA
    // key and hashes the data with CKM_SHA256 first, while CKM_RSA_PKCS takes the same key but has
    // digest 0, so the caller's bytes are collected as they are.
    static const SignRow rows[]{
        {CKM_GOSTR3410, KeyKind::Gost256, 0},
        {CKM_GOSTR3410_512, KeyKind::Gost512, 0},
        {CKM_GOSTR3410_WITH_GOSTR3411_12_256, KeyKind::Gost256, CKM_GOSTR3411_12_256},
        {CKM_GOSTR3410_WITH_GOSTR3411_12_512, KeyKind::Gost512, CKM_GOSTR3411_12_512},
        {CKM_RSA_PKCS, KeyKind::Rsa, 0},
        {CKM_SHA1_RSA_PKCS, KeyKind::Rsa, CKM_SHA_1},
        {CKM_SHA256_RSA_PKCS, KeyKind::Rsa, CKM_SHA256},
    };
    for (const auto &row : rows) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

/// Sets up a signing or verification operation with a key object.
CK_RV startKeyOperation(Operation &operation,
                        const CK_MECHANISM *mechanism,
                        const TokenObject &key,
                        Pkey opened,
                        CK_OBJECT_CLASS wantedClass,
                        CK_ATTRIBUTE_TYPE permission)
{
    // A running operation is refused before anything in it is touched, so a second init cannot
    // throw away data already collected.
    if (operation.active) {
        return CKR_OPERATION_ACTIVE;
    }
    const SignRow *row = signRow(mechanism->mechanism);
    if (row == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    // The class is tested before the opened key: signInit passes a null key for an object that is
    // not a private key, and that case must end as a wrong key type, not as a device error.
    if (key.number(CKA_CLASS) != wantedClass) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (!key.flag(permission)) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    if (!opened) {
        return CKR_DEVICE_ERROR;
    }
    // The kind comes from the key itself, not from the object's attributes. A Gost512 key used
    // with CKM_GOSTR3410 stops here, because that row asks for Gost256.
    if (key_material::kindOf(opened.get()) != row->kind) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // Clears what an earlier operation left behind, so it has to come before startDigest sets up
    // the new digest.
    operation.reset();
    if (row->digest != 0 && !startDigest(operation, key_material::digestFor(row->digest))) {
        return CKR_DEVICE_ERROR;
    }
    operation.mechanism = row->type;
    operation.key = std::move(opened);
    // Set last, so that a digest that fails to start leaves an operation that later calls treat as
    // not initialized.
    operation.active = true;
    return CKR_OK;
}

/// What the key signs: the digest of a hash-and-sign mechanism, else the collected input,
/// which must fit the key.
CK_RV signedInput(Operation &operation, std::string &input)
{
    // Finalizing uses up the digest context, so this can run once per operation; finishSign and
    // finishVerify both reset the operation afterwards.
    if (operation.md != nullptr) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(operation.context.get(), out, &length) != 1) {
            return CKR_DEVICE_ERROR;
        }
        input.assign(reinterpret_cast<const char *>(out), length);
        return CKR_OK;
    }
    input = operation.input;
    const std::size_t size = key_material::signatureSize(operation.key.get());
    switch (key_material::kindOf(operation.key.get())) {
    case KeyKind::Gost256:
        // Prepared GOST input must have exactly the length that belongs to the key: 32 bytes here
        // and 64 for the longer key. Shorter input is not padded and longer input is not cut.
        return input.size() == 32 ? CKR_OK : CKR_DATA_LEN_RANGE;
    case KeyKind::Gost512:
        return input.size() == 64 ? CKR_OK : CKR_DATA_LEN_RANGE;
    case KeyKind::Rsa:
        // PKCS #1 v1.5 padding takes at least 11 bytes of the block. With a 2048-bit key the size
        // is 256, so 245 bytes of input fit and 246 do not. Adding 11 on the left avoids an
        // unsigned subtraction that could wrap.
        return input.size() + 11 <= size ? CKR_OK : CKR_DATA_LEN_RANGE;
    }
    return CKR_DATA_LEN_RANGE;
}

/// The digest an RSA hash-and-sign mechanism names in its DigestInfo.
const EVP_MD *rsaDigest(const Operation &operation)
{
    // A GOST key gives null even when a digest was computed, since its signature does not carry
    // the digest's name.
    return key_material::kindOf(operation.key.get()) == KeyKind::Rsa ? operation.md : nullptr;
}

// Shared end of sign and signFinal. A size query and a short buffer return early and keep the
// operation active, so the caller can repeat the call with enough room; past those two checks the
// operation ends, whether signing works or not.
CK_RV finishSign(Operation &operation, CK_BYTE *signature, CK_ULONG *signatureLength)
{
    const std::size_t size = key_material::signatureSize(operation.key.get());
    if (signature == nullptr) {
        *signatureLength = size;
        return CKR_OK;
    }
    // Tested before signedInput, because a finished digest could not be finished again on the
    // retry.
    if (*signatureLength < size) {
        *signatureLength = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::string input;
    CK_RV rv = signedInput(operation, input);
    if (rv == CKR_OK) {
        const std::string result =
            key_material::sign(operation.key.get(), rsaDigest(operation), input);
        // An empty result means that signing failed. The length is compared again because the copy
        // uses the real size of the result, not the size announced earlier.
        if (result.empty() || result.size() > *signatureLength) {
            rv = CKR_DEVICE_ERROR;
        } else {
            std::memcpy(signature, result.data(), result.size());
            *signatureLength = result.size();
        }
    }
    operation.reset();
    return rv;
}

// Shared end of verify and verifyFinal. It rebuilds the signed input in the same way as
// finishSign, and it resets the operation for a good signature, a bad one and an error alike.
CK_RV finishVerify(Operation &operation, const CK_BYTE *signature, CK_ULONG signatureLength)
{
    std::string input;
    CK_RV rv = signedInput(operation, input);
    if (rv == CKR_OK) {
        // A signature of the wrong length gets its own return code and is not passed on to the key
        // check.
        if (signatureLength != key_material::signatureSize(operation.key.get())) {
            rv = CKR_SIGNATURE_LEN_RANGE;
        } else if (!key_material::verify(operation.key.get(),
                                         rsaDigest(operation),
                                         input,
                                         bytes(signature, signatureLength))) {
            rv = CKR_SIGNATURE_INVALID;
        }
    }
    operation.reset();
    return rv;
}

} // namespace

// Needs the normal user's login, not the security officer's: the private key is stored sealed and
// has to be opened for the operation.
CK_RV signInit(CK_SESSION_HANDLE handle, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &state, Session &session, Token &token) {
        if (token.loggedIn() != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        const auto object = state.object(handle, key);
        if (!object) {
            return CKR_KEY_HANDLE_INVALID;
        }
        // The key is unsealed just for a private key object. Any other object leaves null here,
        // and startKeyOperation then turns it down by its class.
        Pkey opened =
            object->number(CKA_CLASS) == CKO_PRIVATE_KEY ? token.privateKey(*object) : nullptr;
        return startKeyOperation(
            session.sign, mechanism, *object, std::move(opened), CKO_PRIVATE_KEY, CKA_SIGN);
    });
}

// One-shot signing: takes the data and finishes in one call. The usual use is two calls, one with
// a null signature to learn the size and one with a buffer.
CK_RV sign(CK_SESSION_HANDLE handle,
           CK_BYTE *data,
           CK_ULONG length,
           CK_BYTE *signature,
           CK_ULONG *signatureLength)
{
    if (signatureLength == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        Operation &operation = session.sign;
        if (!operation.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // An operation that was already fed in parts has to be finished with signFinal; taking
        // more data here would mix the two ways.
        if (operation.updated) {
            return CKR_OPERATION_ACTIVE;
        }
        // Answered before the data is taken in. Otherwise the second call would add the same data
        // again and sign it twice over.
        if (signature == nullptr) {
            *signatureLength = key_material::signatureSize(operation.key.get());
            return CKR_OK;
        }
        // With a short buffer finishSign just stores the needed size and returns, so the data is
        // left out here too and the caller can repeat the whole call.
        if (*signatureLength < key_material::signatureSize(operation.key.get())) {
            return finishSign(operation, signature, signatureLength);
        }
        if (const CK_RV rv = update(operation, data, length); rv != CKR_OK) {
            return rv;
        }
        return finishSign(operation, signature, signatureLength);
    });
}

CK_RV signUpdate(CK_SESSION_HANDLE handle, CK_BYTE *data, CK_ULONG length)
{
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        // The same step that sign() uses for its data, so input in parts and input in one piece
        // are collected alike.
        return update(session.sign, data, length);
    });
}

CK_RV signFinal(CK_SESSION_HANDLE handle, CK_BYTE *signature, CK_ULONG *signatureLength)
{
    if (signatureLength == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        if (!session.sign.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // A null or short buffer leaves the operation active, so signFinal may be called again for
        // the same data.
        return finishSign(session.sign, signature, signatureLength);
    });
}

// Unlike signInit this asks for no login, because the public key is kept unsealed in the object.
CK_RV verifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &state, Session &session, Token &) {
        const auto object = state.object(handle, key);
        if (!object) {
            return CKR_KEY_HANDLE_INVALID;
        }
        // The key is decoded before the class is known. For an object of another class the result
        // does not matter, as startKeyOperation tests the class first.
        return startKeyOperation(session.verify,
                                 mechanism,
                                 *object,
                                 key_material::publicFromDer(object->publicKey),
                                 CKO_PUBLIC_KEY,
                                 CKA_VERIFY);
    });
}

// The signature is input here, so there is no size query: the data is taken in and the operation
// finished in a single call.
CK_RV verify(CK_SESSION_HANDLE handle,
             CK_BYTE *data,
             CK_ULONG length,
             CK_BYTE *signature,
             CK_ULONG signatureLength)
{
    if (signature == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        Operation &operation = session.verify;
        if (!operation.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // Data given in parts is finished by verifyFinal, as signFinal does for signing.
        if (operation.updated) {
            return CKR_OPERATION_ACTIVE;
        }
        if (const CK_RV rv = update(operation, data, length); rv != CKR_OK) {
            return rv;
        }
        return finishVerify(operation, signature, signatureLength);
    });
}

CK_RV verifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE *data, CK_ULONG length)
{
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        return update(session.verify, data, length);
    });
}

CK_RV verifyFinal(CK_SESSION_HANDLE handle, CK_BYTE *signature, CK_ULONG signatureLength)
{
    if (signature == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        if (!session.verify.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // Whatever the outcome, the operation is over afterwards; checking another signature needs
        // a new verifyInit.
        return finishVerify(session.verify, signature, signatureLength);
    });
}

// Reads both templates, makes the key and its two objects, then lets the token seal and store
// them. Login is required because the private half is sealed with a key that the token holds while
// someone is logged in.
CK_RV generateKeyPair(CK_SESSION_HANDLE handle,
                      CK_MECHANISM *mechanism,
                      CK_ATTRIBUTE *publicTemplate,
                      CK_ULONG publicCount,
                      CK_ATTRIBUTE *privateTemplate,
                      CK_ULONG privateCount,
                      CK_OBJECT_HANDLE *publicKey,
                      CK_OBJECT_HANDLE *privateKey)
{
    if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &token) {
        if (token.loggedIn() != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        object_templates::Attributes publicValues;
        object_templates::Attributes privateValues;
        if (const CK_RV rv = object_templates::read(publicTemplate, publicCount, publicValues);
            rv != CKR_OK) {
            return rv;
        }
        if (const CK_RV rv = object_templates::read(privateTemplate, privateCount, privateValues);
            rv != CKR_OK) {
            return rv;
        }
        Pkey key;
        auto publicObject = std::make_shared<TokenObject>();
        auto privateObject = std::make_shared<TokenObject>();
        // Keys are token objects unless the templates say otherwise.
        if (publicValues.count(CKA_TOKEN) == 0) {
            publicValues[CKA_TOKEN] = std::string(1, CK_FALSE);
        }
        if (privateValues.count(CKA_TOKEN) == 0) {
            privateValues[CKA_TOKEN] = std::string(1, CK_FALSE);
        }
        if (const CK_RV rv = object_templates::newKeyPair(mechanism->mechanism,
                                                          publicValues,
                                                          privateValues,
                                                          key,
                                                          *publicObject,
                                                          *privateObject);
            rv != CKR_OK) {
            return rv;
        }
        // Tested on the finished objects, as their flags decide where they are kept. One token
        // object in the pair is enough to need a read-write session.
        if ((publicObject->flag(CKA_TOKEN) || privateObject->flag(CKA_TOKEN))
            && !session.readWrite()) {
            return CKR_SESSION_READ_ONLY;
        }
        // Owner 0 makes Token::add write the object to a file. A session handle keeps it in memory
        // until dropSessionObjects is called for that session.
        publicObject->owner = publicObject->flag(CKA_TOKEN) ? 0 : handle;
        privateObject->owner = privateObject->flag(CKA_TOKEN) ? 0 : handle;
        return token.addKeyPair(key.get(),
                                std::move(publicObject),
                                std::move(privateObject),
                                *publicKey,
                                *privateKey)
                   ? CKR_OK
                   : CKR_DEVICE_ERROR;
    });
}

} // namespace orvalen::plugin::softtoken::api
