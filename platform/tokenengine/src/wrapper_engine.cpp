// The engine the library hands out: Debian's GOST engine seen through a second engine whose
// GOST key methods sign on the token when the key was wrapped from a PKCS#11 session.

#include "internal.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <array>

namespace orvalen::plugin::tokenengine {

namespace {

using SignFunction = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t);

/// One GOST key type whose signing is redirected: the GOST engine's method and the copy that
/// this engine hands out.
struct Patched
{
    // Used both to ask the GOST engine for its method and to match keys and requests later.
    int nid;
    // Owned by the state and freed in destroy. Null when the GOST engine offers no such method;
    // keyMethods then forwards the request.
    EVP_PKEY_METHOD *method = nullptr;
    // The GOST engine's own signing, still needed for keys that are not on a token.
    SignFunction original = nullptr;
};

/// What one engine keeps; made by `makeEngine`, released by the engine's destroy function.
struct State
{
    // Held by two references, the structural one from ENGINE_by_id and the functional one from
    // ENGINE_init; destroy gives back both.
    ENGINE *gost = nullptr;
    std::array<Patched, 3> patched{{{NID_id_GostR3410_2012_256},
                                    {NID_id_GostR3410_2012_512},
                                    {NID_id_GostR3410_2001}}};
};

// No free callback is registered, so the state is deleted by destroy, or by makeEngine when it
// fails.
int stateIndex()
{
    static const int index = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

State *stateOf(ENGINE *engine)
{
    return static_cast<State *>(ENGINE_get_ex_data(engine, stateIndex()));
}

// The engine whose state the sign function reads; set while an engine is loaded.
std::atomic<ENGINE *> current{nullptr};

// Installed in each copied method. A key with wrapped data goes to the token; another key goes to
// the original function of its type, found through the current engine's state. Returns 0 when
// neither applies.
int patchedSign(EVP_PKEY_CTX *context,
                unsigned char *signature,
                size_t *signatureLength,
                const unsigned char *input,
                size_t inputLength)
{
    EVP_PKEY *key = EVP_PKEY_CTX_get0_pkey(context);
    if (const WrappedKey *wrapped = wrappedGostKey(key)) {
        return signOnToken(*wrapped, signature, signatureLength, input, inputLength);
    }
    ENGINE *engine = current.load();
    State *state = engine != nullptr ? stateOf(engine) : nullptr;
    if (state == nullptr || key == nullptr) {
        return 0;
    }
    for (const auto &each : state->patched) {
        if (each.nid == EVP_PKEY_get_id(key) && each.original != nullptr) {
            return each.original(context, signature, signatureLength, input, inputLength);
        }
    }
    return 0;
}

// Passes the request on with the GOST engine in place of this one, as its callback expects its own
// engine. Both kinds of request, the list of nids and a single digest, go through unchanged.
int digests(ENGINE *engine, const EVP_MD **digest, const int **nids, int nid)
{
    State *state = stateOf(engine);
    ENGINE_DIGESTS_PTR forward = state ? ENGINE_get_digests(state->gost) : nullptr;
    return forward ? forward(state->gost, digest, nids, nid) : 0;
}

int ciphers(ENGINE *engine, const EVP_CIPHER **cipher, const int **nids, int nid)
{
    State *state = stateOf(engine);
    ENGINE_CIPHERS_PTR forward = state ? ENGINE_get_ciphers(state->gost) : nullptr;
    return forward ? forward(state->gost, cipher, nids, nid) : 0;
}

int asn1Methods(ENGINE *engine, EVP_PKEY_ASN1_METHOD **method, const int **nids, int nid)
{
    State *state = stateOf(engine);
    ENGINE_PKEY_ASN1_METHS_PTR forward = state ? ENGINE_get_pkey_asn1_meths(state->gost) : nullptr;
    return forward ? forward(state->gost, method, nids, nid) : 0;
}

int keyMethods(ENGINE *engine, EVP_PKEY_METHOD **method, const int **nids, int nid)
{
    State *state = stateOf(engine);
    ENGINE_PKEY_METHS_PTR forward = state ? ENGINE_get_pkey_meths(state->gost) : nullptr;
    if (forward == nullptr) {
        return 0;
    }
    // A null method asks for the list of supported nids, which is the GOST engine's own list. Only
    // a request for one method can be answered with a patched copy.
    if (method != nullptr) {
        for (const auto &each : state->patched) {
            if (each.nid == nid && each.method != nullptr) {
                *method = each.method;
                return 1;
            }
        }
    }
    return forward(state->gost, method, nids, nid);
}

int destroy(ENGINE *engine)
{
    State *state = stateOf(engine);
    if (state == nullptr) {
        return 1;
    }
    // Clears the current engine only if it is still this one, so destroying an engine leaves a
    // newer one in place.
    ENGINE *expected = engine;
    current.compare_exchange_strong(expected, nullptr);
    for (auto &each : state->patched) {
        EVP_PKEY_meth_free(each.method);
    }
    ENGINE_finish(state->gost);
    ENGINE_free(state->gost);
    // With the pointer cleared, a further call finds no state and returns at once instead of
    // freeing twice.
    ENGINE_set_ex_data(engine, stateIndex(), nullptr);
    delete state;
    return 1;
}

/// Copies the GOST engine's methods of the patched types, with signing redirected.
void patchMethods(State &state)
{
    ENGINE_PKEY_METHS_PTR forward = ENGINE_get_pkey_meths(state.gost);
    if (forward == nullptr) {
        return;
    }
    for (auto &each : state.patched) {
        EVP_PKEY_METHOD *source = nullptr;
        // The source belongs to the GOST engine and must not be changed or freed here; a type it
        // does not offer is left unpatched.
        if (forward(state.gost, &source, nullptr, each.nid) != 1 || source == nullptr) {
            continue;
        }
        int id = 0;
        int flags = 0;
        EVP_PKEY_meth_get0_info(&id, &flags, source);
        EVP_PKEY_METHOD *copy = EVP_PKEY_meth_new(each.nid, flags);
        if (copy == nullptr) {
            continue;
        }
        // Copies the function pointers but not the id and flags, which is why those are given to
        // EVP_PKEY_meth_new.
        EVP_PKEY_meth_copy(copy, source);
        int (*signInit)(EVP_PKEY_CTX *) = nullptr;
        EVP_PKEY_meth_get_sign(source, &signInit, &each.original);
        // The original init function stays, so it also prepares the context for token keys; only
        // the signing step is replaced.
        EVP_PKEY_meth_set_sign(copy, signInit, &patchedSign);
        each.method = copy;
    }
}

} // namespace

ENGINE *makeEngine()
{
    ENGINE *gost = ENGINE_by_id("gost");
    if (gost == nullptr) {
        return nullptr;
    }
    if (ENGINE_init(gost) != 1) {
        ENGINE_free(gost);
        return nullptr;
    }
    ENGINE *engine = ENGINE_new();
    auto *state = new State;
    state->gost = gost;
    if (engine == nullptr || ENGINE_set_id(engine, "rtengine") != 1
        || ENGINE_set_name(engine, "token keys over the GOST engine") != 1
        || ENGINE_set_ex_data(engine, stateIndex(), state) != 1) {
        // The destroy function is not set yet, so freeing the engine would not release the state
        // or the GOST engine; each is released by hand.
        ENGINE_free(engine);
        ENGINE_finish(gost);
        ENGINE_free(gost);
        delete state;
        return nullptr;
    }
    patchMethods(*state);
    ENGINE_set_destroy_function(engine, &destroy);
    ENGINE_set_digests(engine, &digests);
    ENGINE_set_ciphers(engine, &ciphers);
    ENGINE_set_pkey_asn1_meths(engine, &asn1Methods);
    ENGINE_set_pkey_meths(engine, &keyMethods);
    // Published last, when state, methods and callbacks are complete, because gostKey and
    // patchedSign read it without a lock.
    current.store(engine);
    return engine;
}

ENGINE *currentEngine()
{
    return current.load();
}

} // namespace orvalen::plugin::tokenengine
