// The stand-in's own calls: root folder, installed providers, password prompt, key import.
#include "api_error.h"
#include "root_folder.h"
#include "runtime.h"
#include "wincrypt/wincrypt.h"

using namespace orvalen::plugin::wincrypt::standin;

BOOL StandInSetRootFolder(LPCSTR pszPath)
{
    // A null pointer goes on as an empty string, so setPath is not handed a null.
    return guardedBool([&] { RootFolder::setPath(pszPath != nullptr ? pszPath : ""); });
}

BOOL StandInGetRootFolder(LPSTR pszPath, DWORD *pcbPath)
{
    return guardedBool([&] {
        answerText(reinterpret_cast<BYTE *>(pszPath), pcbPath, RootFolder::path().string());
    });
}

BOOL StandInGetProviderListPath(LPSTR pszPath, DWORD *pcbPath)
{
    return guardedBool([&] {
        answerText(reinterpret_cast<BYTE *>(pszPath), pcbPath, RootFolder::providerList().string());
    });
}

void StandInSetPasswordPrompt(STANDIN_PASSWORD_PROMPT pfnPrompt, void *pvContext)
{
    Runtime::setPrompt(pfnPrompt, pvContext);
}

// The whole entry is built and checked before the provider list is loaded, so rejected input
// leaves the saved list as it was.
BOOL StandInInstallProvider(const STANDIN_PROVIDER_INFO *pInfo)
{
    return guardedBool([&] {
        if (pInfo == nullptr || pInfo->pszName == nullptr || pInfo->dwProvType == 0) {
            fail(ERROR_INVALID_PARAMETER);
        }
        ProviderEntry entry;
        entry.name = pInfo->pszName;
        RootFolder::validateText(entry.name, ERROR_INVALID_NAME);
        entry.type = pInfo->dwProvType;
        entry.version = pInfo->dwVersion;
        // The cast takes any number, so the comparison below is what limits the value to the four
        // algorithms.
        entry.keyAlgorithm = static_cast<KeyAlgorithm>(pInfo->dwKeyAlgorithm);
        if (entry.keyAlgorithm != KeyAlgorithm::Gost2001
            && entry.keyAlgorithm != KeyAlgorithm::Gost2012_256
            && entry.keyAlgorithm != KeyAlgorithm::Gost2012_512
            && entry.keyAlgorithm != KeyAlgorithm::Rsa) {
            fail(NTE_BAD_ALGID);
        }
        // Null text selects the defaults of the key algorithm. Either parsing exception is turned
        // into an API error code, because the caller gets a BOOL and a last error, not a C++
        // exception.
        try {
            entry.algorithms = pInfo->pszAlgorithms != nullptr
                                   ? ProviderList::parseAlgorithms(pInfo->pszAlgorithms)
                                   : ProviderList::defaultAlgorithms(entry.keyAlgorithm);
        } catch (const std::invalid_argument &) {
            fail(ERROR_INVALID_PARAMETER);
        } catch (const std::out_of_range &) {
            fail(ERROR_INVALID_PARAMETER);
        }
        // The default storage name is derived from the provider name and goes through the same
        // validateName check as one given by the caller.
        entry.storage = pInfo->pszStorage != nullptr ? pInfo->pszStorage
                                                     : ProviderList::defaultStorage(entry.name);
        RootFolder::validateName(entry.storage, ERROR_INVALID_NAME);
        auto entries = ProviderList::load();
        bool replaced = false;
        // A provider whose name matches keeps its place in the list and takes over all the new
        // fields. An unmatched name is appended after the loop.
        for (auto &existing : entries) {
            if (ProviderList::sameName(existing.name, entry.name)) {
                existing = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            entries.push_back(entry);
        }
        ProviderList::save(entries);
    });
}

BOOL StandInRemoveProvider(LPCSTR pszName)
{
    return guardedBool([&] {
        if (pszName == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        auto entries = ProviderList::load();
        const auto size = entries.size();
        // remove_if moves the entries to keep to the front and erase cuts off the rest. An
        // unchanged size then means that no name matched, and the call fails without saving.
        entries.erase(std::remove_if(entries.begin(),
                                     entries.end(),
                                     [&](const ProviderEntry &entry) {
                                         return ProviderList::sameName(entry.name, pszName);
                                     }),
                      entries.end());
        if (entries.size() == size) {
            fail(NTE_KEYSET_NOT_DEF);
        }
        ProviderList::save(entries);
    });
}

BOOL StandInImportPrivateKey(
    HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE *pbKey, DWORD cbKey, HCRYPTKEY *phKey)
{
    return guardedBool([&] {
        if (pbKey == nullptr || cbKey == 0) {
            fail(ERROR_INVALID_PARAMETER);
        }
        // A key is stored under one of these two specs, so any other value is refused before the
        // key bytes are parsed.
        if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
            fail(NTE_BAD_KEY);
        }
        const auto context = Runtime::providers().find(hProv, NTE_BAD_UID);
        // The length is passed explicitly because key bytes may contain zeros, which would end a C
        // string early.
        const auto key =
            KeyMaterial::importPrivate(std::string(reinterpret_cast<const char *>(pbKey), cbKey));
        context->storeKey(dwKeySpec, *key);
        // The key is already stored at this point, so a caller that needs no handle may pass null.
        // The handle's object is built from the public DER alone and shares the provider context.
        if (phKey != nullptr) {
            *phKey = Runtime::keys().add(std::make_shared<KeyObject>(
                KeyObject{context, dwKeySpec, KeyMaterial::fromPublicDer(key->publicDer())}));
        }
    });
}
