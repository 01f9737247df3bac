// Entry points for mechanisms, digests and random numbers.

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

// One mechanism as the module announces it. Key sizes are in bits; digests use no key and have 0
// for both.
struct MechanismRow
{
    CK_MECHANISM_TYPE type;
    CK_ULONG minimumKey;
    CK_ULONG maximumKey;
    CK_FLAGS flags;
};

// The one table behind getMechanismList and getMechanismInfo, so a listed type can also be asked
// about. A row only announces a mechanism: digestInit, for one, asks key_material and not this
// table. The rows are built on the first call and do not change afterwards, and their order is the
// order callers see.
const std::vector<MechanismRow> &mechanisms()
{
    static const std::vector<MechanismRow> rows{
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, CKF_GENERATE_KEY_PAIR},
        {CKM_RSA_PKCS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
        {CKM_SHA1_RSA_PKCS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
        {CKM_SHA256_RSA_PKCS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
        {CKM_SHA_1, 0, 0, CKF_DIGEST},
        {CKM_SHA256, 0, 0, CKF_DIGEST},
        {CKM_GOSTR3410_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR},
        {CKM_GOSTR3410, 256, 256, CKF_SIGN | CKF_VERIFY},
        {CKM_GOSTR3411, 0, 0, CKF_DIGEST},
        {CKM_GOSTR3410_512_KEY_PAIR_GEN, 512, 512, CKF_GENERATE_KEY_PAIR},
        {CKM_GOSTR3410_512, 512, 512, CKF_SIGN | CKF_VERIFY},
        {CKM_GOSTR3410_WITH_GOSTR3411_12_512, 512, 512, CKF_SIGN | CKF_VERIFY},
        {CKM_GOSTR3410_WITH_GOSTR3411_12_256, 256, 256, CKF_SIGN | CKF_VERIFY},
        {CKM_GOSTR3411_12_256, 0, 0, CKF_DIGEST},
        {CKM_GOSTR3411_12_512, 0, 0, CKF_DIGEST},
    };
    return rows;
}

} // namespace

// Follows the usual PKCS#11 pair of calls: first with a null list to learn the size, then with a
// buffer of that size.
CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE *list, CK_ULONG *count)
{
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&](ModuleState &state) {
        // The slot is checked before the size query, so an unknown slot gets no count.
        if (state.token(slot) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        const auto &rows = mechanisms();
        if (list == nullptr) {
            *count = rows.size();
            return CKR_OK;
        }
        // With the 15 rows above, a buffer for 10 entries is left untouched and *count becomes 15.
        if (*count < rows.size()) {
            *count = rows.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            list[i] = rows[i].type;
        }
        *count = rows.size();
        return CKR_OK;
    });
}

CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info)
{
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&](ModuleState &state) {
        if (state.token(slot) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        // A plain search by type. When no row matches, info is left as it was and the answer is
        // CKR_MECHANISM_INVALID.
        for (const auto &row : mechanisms()) {
            if (row.type == type) {
                info->ulMinKeySize = row.minimumKey;
                info->ulMaxKeySize = row.maximumKey;
                info->flags = row.flags;
                return CKR_OK;
            }
        }
        return CKR_MECHANISM_INVALID;
    });
}

// Starts the session's digest, which digest or digestUpdate and digestFinal then use. Only a
// running digest stands in the way; the check does not look at the session's other operations.
CK_RV digestInit(CK_SESSION_HANDLE handle, CK_MECHANISM *mechanism)
{
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        if (session.digest.active) {
            return CKR_OPERATION_ACTIVE;
        }
        const EVP_MD *md = key_material::digestFor(mechanism->mechanism);
        if (md == nullptr) {
            return CKR_MECHANISM_INVALID;
        }
        // A GOST digest may name its own OID as parameter (tokens that need no parameter
        // accept it too); anything else is refused.
        if (mechanism->pParameter != nullptr && mechanism->ulParameterLen != 0) {
            // An empty expected text means that the mechanism accepts no parameter. A null pointer
            // or a length of 0 counts as no parameter and skips this check.
            const std::string expected = key_material::digestParameter(mechanism->mechanism);
            if (expected.empty()
                || bytes(static_cast<const CK_BYTE *>(mechanism->pParameter),
                         mechanism->ulParameterLen)
                       != expected) {
                return CKR_MECHANISM_PARAM_INVALID;
            }
        }
        // Clears what an earlier digest may have left before the new one is set up.
        session.digest.reset();
        if (!startDigest(session.digest, md)) {
            session.digest.reset();
            return CKR_DEVICE_ERROR;
        }
        session.digest.mechanism = mechanism->mechanism;
        // Set last, since the later calls test this flag: a start that failed above leaves no
        // digest running.
        session.digest.active = true;
        return CKR_OK;
    });
}

// Digests the whole input in one call and ends the operation. The two ways to learn the size, a
// null digest and a short buffer, come before the data is touched and leave the operation running,
// so the same call can be repeated.
CK_RV digest(CK_SESSION_HANDLE handle,
             CK_BYTE *data,
             CK_ULONG length,
             CK_BYTE *digest,
             CK_ULONG *digestLength)
{
    if (digestLength == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        Operation &operation = session.digest;
        if (!operation.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // Input already fed by parts would be mixed into this result, so the call is refused and
        // the operation left for digestFinal.
        if (operation.updated) {
            return CKR_OPERATION_ACTIVE;
        }
        // The size comes from the algorithm chosen in digestInit, for example 32 bytes for
        // SHA-256.
        const auto size = static_cast<CK_ULONG>(EVP_MD_size(operation.md));
        if (digest == nullptr) {
            *digestLength = size;
            return CKR_OK;
        }
        // For SHA-256 and a buffer of 20 bytes, *digestLength becomes 32 and nothing is written to
        // digest.
        if (*digestLength < size) {
            *digestLength = size;
            return CKR_BUFFER_TOO_SMALL;
        }
        // Unlike the size answers above, this error ends the operation, and the caller must start
        // again with digestInit.
        if (data == nullptr && length != 0) {
            operation.reset();
            return CKR_ARGUMENTS_BAD;
        }
        // Kept in a local variable so that the length is still known after the reset.
        unsigned int written = 0;
        const bool ok = EVP_DigestUpdate(operation.context.get(), data, length) == 1
                        && EVP_DigestFinal_ex(operation.context.get(), digest, &written) == 1;
        // The operation ends whether the digest succeeded or not; the finished context cannot take
        // more data.
        operation.reset();
        *digestLength = written;
        return ok ? CKR_OK : CKR_DEVICE_ERROR;
    });
}

CK_RV digestUpdate(CK_SESSION_HANDLE handle, CK_BYTE *data, CK_ULONG length)
{
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        // The state checks are left to the shared update step, which works on the operation it is
        // given.
        return update(session.digest, data, length);
    });
}

// Ends a digest fed by digestUpdate. It does not ask whether any data came, so a call straight
// after digestInit gives the digest of empty input.
CK_RV digestFinal(CK_SESSION_HANDLE handle, CK_BYTE *digest, CK_ULONG *digestLength)
{
    if (digestLength == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &session, Token &) {
        Operation &operation = session.digest;
        if (!operation.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        const auto size = static_cast<CK_ULONG>(EVP_MD_size(operation.md));
        if (digest == nullptr) {
            *digestLength = size;
            return CKR_OK;
        }
        // The operation stays active here, so what was fed so far is not lost and a larger buffer
        // can be brought.
        if (*digestLength < size) {
            *digestLength = size;
            return CKR_BUFFER_TOO_SMALL;
        }
        unsigned int written = 0;
        const bool ok = EVP_DigestFinal_ex(operation.context.get(), digest, &written) == 1;
        // From here on a new digestInit is needed, also after a failure.
        operation.reset();
        *digestLength = written;
        return ok ? CKR_OK : CKR_DEVICE_ERROR;
    });
}

CK_RV seedRandom(CK_SESSION_HANDLE handle, CK_BYTE *, CK_ULONG)
{
    // The session is looked up first, so a bad handle is reported as such and not as a missing
    // feature.
    return withSession(
        handle, [](ModuleState &, Session &, Token &) { return CKR_RANDOM_SEED_NOT_SUPPORTED; });
}

CK_RV generateRandom(CK_SESSION_HANDLE handle, CK_BYTE *data, CK_ULONG length)
{
    // A null buffer is accepted with length 0, where nothing is written.
    if (data == nullptr && length != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return withSession(handle, [&](ModuleState &, Session &, Token &) {
        // The bytes are made in a string of their own and its size is compared with the request,
        // so a shortfall leaves the caller's buffer untouched.
        const std::string random = key_material::randomBytes(length);
        if (random.size() != length) {
            return CKR_DEVICE_ERROR;
        }
        // Copies exactly length bytes and adds no closing null.
        random.copy(reinterpret_cast<char *>(data), length);
        return CKR_OK;
    });
}

} // namespace orvalen::plugin::softtoken::api
