// Providers, contexts and key containers.
#include "api_error.h"
#include "key_material.h"
#include "runtime.h"
#include "text.h"
#include "winapi/code_page.h"
#include "wincrypt/wincrypt.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

using namespace orvalen::plugin::wincrypt::standin;

namespace {

constexpr DWORD acquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET
                               | CRYPT_MACHINE_KEYSET | CRYPT_SILENT
                               | CRYPT_DEFAULT_CONTAINER_OPTIONAL;

/// The container a context opens when none is named: the user's name, as on Windows.
std::string defaultContainerName()
{
    // The environment comes first and an empty variable counts as unset, so the default container
    // follows USER even when it differs from the account the process runs under.
    for (const char *variable : {"USER", "LOGNAME"}) {
        if (const char *value = std::getenv(variable); value != nullptr && *value) {
            return value;
        }
    }
    if (const passwd *entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name) {
        return entry->pw_name;
    }
    return "default";
}

std::vector<std::string> containerNames(const ProviderEntry &provider)
{
    std::vector<std::string> names;
    for (const auto &name : KeyContainer::list(provider.storage)) {
        try {
            names.push_back(utf8ToCp1251(name, NTE_BAD_KEYSET_PARAM));
        } catch (const ApiError &) {
            // A folder whose name the code page cannot carry is not a container of ours.
        }
    }
    return names;
}

// Works for both record forms. A name longer than szName is cut, and strncpy adds no terminator
// then, hence the explicit one; dwNameLen counts the terminator too, so "SHA1" gives 5.
template <class Record>
void fillAlgorithmName(Record &record, const std::string &name)
{
    std::strncpy(record.szName, name.c_str(), sizeof record.szName - 1);
    record.szName[sizeof record.szName - 1] = '\0';
    record.dwNameLen = static_cast<DWORD>(std::strlen(record.szName) + 1);
}

// One step of an algorithm walk. The plain and the extended form keep separate cursors, so the two
// walks can be interleaved; CRYPT_FIRST rewinds just the one in use, also on a size query.
void enumerateAlgorithm(
    ProviderContext &context, bool extended, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags)
{
    std::size_t &cursor = extended ? context.algorithmExCursor : context.algorithmCursor;
    if ((dwFlags & CRYPT_FIRST) != 0) {
        cursor = 0;
    }
    const auto &algorithms = context.provider().algorithms;
    const std::size_t size = extended ? sizeof(PROV_ENUMALGS_EX) : sizeof(PROV_ENUMALGS);
    // The records have a fixed size, so a size query is answered before the end check and does not
    // advance the walk.
    if (pbData == nullptr) {
        answerSized(pbData, pdwDataLen, size, [](BYTE *) {});
        return;
    }
    if (cursor >= algorithms.size()) {
        fail(ERROR_NO_MORE_ITEMS);
    }
    const ProviderAlgorithm &algorithm = algorithms[cursor];
    answerSized(pbData, pdwDataLen, size, [&](BYTE *out) {
        if (extended) {
            PROV_ENUMALGS_EX record{};
            record.aiAlgid = algorithm.id;
            record.dwDefaultLen = record.dwMinLen = record.dwMaxLen = algorithm.bits;
            fillAlgorithmName(record, algorithm.name);
            std::strncpy(record.szLongName, algorithm.name.c_str(), sizeof record.szLongName - 1);
            record.dwLongNameLen = static_cast<DWORD>(std::strlen(record.szLongName) + 1);
            std::memcpy(out, &record, sizeof record);
        } else {
            PROV_ENUMALGS record{};
            record.aiAlgid = algorithm.id;
            record.dwBitLen = algorithm.bits;
            fillAlgorithmName(record, algorithm.name);
            std::memcpy(out, &record, sizeof record);
        }
    });
    // Comes after the answer, so that an exception from answerSized leaves the same algorithm for
    // the next call.
    ++cursor;
}

// One step of a container walk. A size query with CRYPT_FIRST lists the folder and marks the list
// fresh; the data call with CRYPT_FIRST that follows reuses it, returns name 0 and leaves the
// cursor at 1; calls without the flag then return names 1, 2 and so on until ERROR_NO_MORE_ITEMS.
void enumerateContainer(ProviderContext &context, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags)
{
    // The folder is listed once a walk: at its first step, unless the size query just before
    // listed it; a step without a first one starts a walk of its own.
    const bool first = (dwFlags & CRYPT_FIRST) != 0;
    // An empty list with the cursor at 0 means that no walk has begun or that nothing was found;
    // in both cases a step without CRYPT_FIRST looks at the folder again.
    if ((first && !context.containerNamesFresh)
        || (!first && context.containerCursor == 0 && context.containerNames.empty())) {
        context.containerNames = containerNames(context.provider());
    }
    if (first) {
        context.containerCursor = 0;
    }
    const auto &names = context.containerNames;
    if (pbData == nullptr) {
        // The size that holds the longest name, so that one buffer serves the whole walk.
        context.containerNamesFresh = first;
        // Each name counts its terminator: "a" and "test" give 5. The result stays 0 only for an
        // empty list, which ends the walk at once.
        std::size_t longest = 0;
        for (const auto &name : names) {
            longest = std::max(longest, name.size() + 1);
        }
        if (longest == 0) {
            fail(ERROR_NO_MORE_ITEMS);
        }
        answerSized(pbData, pdwDataLen, longest, [](BYTE *) {});
        return;
    }
    // The data step uses up the freshness, so a later CRYPT_FIRST lists the folder again and sees
    // containers added or removed since.
    context.containerNamesFresh = false;
    if (context.containerCursor >= names.size()) {
        fail(ERROR_NO_MORE_ITEMS);
    }
    answerText(pbData, pdwDataLen, names[context.containerCursor]);
    ++context.containerCursor;
}

} // namespace

// Looks one provider up by position. ProviderList::load runs on each call and the index counts
// within the list it returns; a caller walks from 0 until ERROR_NO_MORE_ITEMS.
BOOL CryptEnumProvidersA(DWORD dwIndex,
                         DWORD *pdwReserved,
                         DWORD dwFlags,
                         DWORD *pdwProvType,
                         LPSTR szProvName,
                         DWORD *pcbProvName)
{
    return guardedBool([&] {
        if (pdwReserved != nullptr || pdwProvType == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        if (dwFlags != 0) {
            fail(NTE_BAD_FLAGS);
        }
        const auto entries = ProviderList::load();
        if (dwIndex >= entries.size()) {
            fail(ERROR_NO_MORE_ITEMS);
        }
        answerText(reinterpret_cast<BYTE *>(szProvName),
                   pcbProvName,
                   utf8ToCp1251Lossy(entries[dwIndex].name));
        *pdwProvType = entries[dwIndex].type;
    });
}

// Opens, creates or deletes a container, or makes a context without one. The handle is zeroed
// before the flag checks, so it stays 0 when they fail and also after a successful delete, which
// registers no context.
BOOL CryptAcquireContextW(
    HCRYPTPROV *phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags)
{
    return guardedBool([&] {
        if (phProv == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        *phProv = 0;
        if ((dwFlags & ~acquireFlags) != 0) {
            fail(NTE_BAD_FLAGS);
        }
        // CRYPT_VERIFYCONTEXT is several bits wide on Windows (0xF0000000), so the whole mask is
        // compared; a plain non-zero test would accept a part of it.
        const bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
        const bool create = (dwFlags & CRYPT_NEWKEYSET) != 0;
        const bool remove = (dwFlags & CRYPT_DELETEKEYSET) != 0;
        if ((verify && (create || remove)) || (create && remove)) {
            fail(NTE_BAD_FLAGS);
        }
        const ProviderEntry provider = ProviderList::find(
            szProvider != nullptr ? wideToUtf8(szProvider) : std::string(), dwProvType);
        // A verify context ignores szContainer; a later call that needs its container fails with
        // NTE_BAD_KEYSET.
        if (verify) {
            *phProv = Runtime::providers().add(
                std::make_shared<ProviderContext>(provider, boost::none, dwFlags));
            return;
        }
        const bool named = szContainer != nullptr && *szContainer != L'\0';
        const std::string name = named ? wideToUtf8(szContainer) : defaultContainerName();
        // The name must survive the Windows-1251 form in which the container is listed.
        utf8ToCp1251(name, NTE_BAD_KEYSET_PARAM);
        if (remove) {
            KeyContainer::remove(provider.storage, name);
            return;
        }
        boost::optional<KeyContainer> container;
        if (create) {
            container = KeyContainer::create(provider.storage, name);
        } else {
            try {
                container = KeyContainer::open(provider.storage, name);
            } catch (const ApiError &error) {
                // Going on without a container takes all three: no name given, NTE_BAD_KEYSET as
                // the reason, and CRYPT_DEFAULT_CONTAINER_OPTIONAL. A missing container that was
                // named is an error even with that flag.
                if (named || error.code() != NTE_BAD_KEYSET
                    || (dwFlags & CRYPT_DEFAULT_CONTAINER_OPTIONAL) == 0) {
                    throw;
                }
            }
        }
        *phProv = Runtime::providers().add(
            std::make_shared<ProviderContext>(provider, std::move(container), dwFlags));
    });
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    return guardedBool([&] {
        if (dwFlags != 0) {
            fail(NTE_BAD_FLAGS);
        }
        Runtime::providers().release(hProv, NTE_BAD_UID);
    });
}

// Each added reference needs its own CryptReleaseContext before the context goes away.
BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD *pdwReserved, DWORD dwFlags)
{
    return guardedBool([&] {
        if (pdwReserved != nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        if (dwFlags != 0) {
            fail(NTE_BAD_FLAGS);
        }
        Runtime::providers().addRef(hProv, NTE_BAD_UID);
    });
}

BOOL CryptGetProvParam(
    HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags)
{
    return guardedBool([&] {
        const auto context = Runtime::providers().find(hProv, NTE_BAD_UID);
        // The enumerations change cursors and the name list kept in the context, so a step must
        // run alone. The mutex has to be recursive because passwordNeeded locks it again.
        std::lock_guard<std::recursive_mutex> lock(context->mutex);
        switch (dwParam) {
        case PP_ENUMALGS:
        case PP_ENUMALGS_EX:
            enumerateAlgorithm(*context, dwParam == PP_ENUMALGS_EX, pbData, pdwDataLen, dwFlags);
            return;
        case PP_ENUMCONTAINERS:
            enumerateContainer(*context, pbData, pdwDataLen, dwFlags);
            return;
        case PP_NAME:
            answerText(pbData, pdwDataLen, utf8ToCp1251Lossy(context->provider().name));
            return;
        case PP_VERSION:
            answerDword(pbData, pdwDataLen, context->provider().version);
            return;
        case PP_PROVTYPE:
            answerDword(pbData, pdwDataLen, context->provider().type);
            return;
        case PP_IMPTYPE:
            answerDword(pbData, pdwDataLen, CRYPT_IMPL_SOFTWARE);
            return;
        // A bit mask of the key kinds on offer, 1 | 2 = 3; it does not say which keys the
        // container holds.
        case PP_KEYSPEC:
            answerDword(pbData, pdwDataLen, AT_KEYEXCHANGE | AT_SIGNATURE);
            return;
        case PP_STANDIN_PASSWORD_NEEDED:
            answerDword(pbData, pdwDataLen, context->passwordNeeded() ? 1u : 0u);
            return;
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER:
            answerText(pbData,
                       pdwDataLen,
                       utf8ToCp1251(context->container().name(), NTE_BAD_KEYSET_PARAM));
            return;
        case PP_KEY_PARAMSET_OID:
            answerText(pbData, pdwDataLen, context->paramSet());
            return;
        default:
            fail(NTE_BAD_TYPE);
        }
    });
}

// No length comes with pbData, so its text has to be null-terminated. Both PIN parameters take the
// same path, since a context holds one password for both key kinds.
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags)
{
    return guardedBool([&] {
        const auto context = Runtime::providers().find(hProv, NTE_BAD_UID);
        if (pbData == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        const char *text = reinterpret_cast<const char *>(pbData);
        switch (dwParam) {
        case PP_KEYEXCHANGE_PIN:
        case PP_SIGNATURE_PIN: {
            // The secret arrives in Windows-1251; the key files are sealed with its UTF-8 form,
            // made in a buffer of its own that is overwritten on every way out.
            const std::string_view given(text);
            // A Windows-1251 character takes at most three bytes in UTF-8: for 5 characters 15
            // bytes are reserved, and 5 Cyrillic letters shrink the string to 10. Shrinking does
            // not reallocate, so it makes no second copy of the secret.
            std::string password(3 * given.size(), '\0');
            password.resize(orvalen::plugin::winapi::cp1251ToUtf8(given, password.data()));
            try {
                context->setPassword(password);
            } catch (...) {
                OPENSSL_cleanse(&password[0], password.size());
                throw;
            }
            OPENSSL_cleanse(&password[0], password.size());
            return;
        }
        case PP_KEY_PARAMSET_OID:
            // Only a set of the provider's own key algorithm: any other text would silently
            // make a key on a set nobody asked for.
            if (!KeyMaterial::isParamSetOf(context->provider().keyAlgorithm, text)) {
                fail(NTE_BAD_DATA);
            }
            context->setParamSet(text);
            return;
        default:
            fail(NTE_BAD_TYPE);
        }
    });
}
