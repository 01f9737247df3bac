/*
 * Answers questions about providers, stores and certificates by joining fixed tables of known
 * providers with what the back ends report. The static methods mostly forward to one process-wide
 * Impl without data of its own: tables and lists live in Caches, filled on first use and dropped
 * by resetCaches(). CSPs and system stores are remembered, while token providers and devices are
 * asked for on each call. Both store() and providerInfo() try equal names before partly equal
 * ones, so the order of passes and of table entries decides which entry wins.
 */
#include "crypto/crypto_core/crypto_registry.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/case_folding.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_certificate_store.h"
#include "crypto/crypto_core/i_public_key.h"
#include "crypto/crypto_core/known_providers.h"
#include "crypto/crypto_core/vocabulary.h"
#include "shared/encoding.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>

namespace orvalen::plugin::crypto {

namespace {

using ProviderPtr = boost::shared_ptr<IProvider>;
using StorePtr = boost::shared_ptr<ICertificateStore>;
using CertificatePtr = boost::shared_ptr<ICertificate>;
using DevicePtr = boost::shared_ptr<cryptoki::Device>;
using InfoPtr = boost::shared_ptr<IProvider::Info>;
using SuitePtr = boost::shared_ptr<IProvider::AlgorithmParamSet>;

constexpr const char *kRsaKeyAlgorithm = "1.2.840.113549.1.1.1";

/// Everything the registry remembers for the life of the process, guarded by `mutex`.
/// Back ends are never called with the mutex held (they may come back to the registry);
/// when two threads fill the same list at once, the first stored list is kept.
struct Caches
{
    std::mutex mutex;
    // The table itself is fixed once stored, but the `algorithms` of its entries are filled in
    // later by CryptoRegistry::algorithms(), under the same mutex.
    std::shared_ptr<const std::vector<InfoPtr>> infos;
    std::shared_ptr<const std::vector<SuitePtr>> suites;
    boost::optional<std::vector<std::wstring>> knownNames;
    // In the order the back end gave; `searchedCsps` holds the result of a query of its own, in
    // ProviderSet order.
    boost::optional<std::vector<ProviderPtr>> listedCsps;
    boost::optional<std::vector<ProviderPtr>> searchedCsps;
    boost::optional<std::vector<StorePtr>> systemStores;
    // Keyed by the caller's text exactly as given, so "ABC" and "abc" take two entries. A null
    // value records a search that found nothing.
    std::map<std::string, InfoPtr> infoByQuery;
    // Tables handed out by reference before a reset stay alive until the process ends.
    std::list<std::shared_ptr<const void>> retired;
};

Caches &caches()
{
    static Caches instance;
    return instance;
}

const std::vector<InfoPtr> &infoTable()
{
    auto &c = caches();
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.infos) {
        auto table = std::make_shared<std::vector<InfoPtr>>();
        for (const auto &entry : knownProviders()) {
            table->push_back(boost::make_shared<IProvider::Info>(entry));
        }
        c.infos = std::move(table);
    }
    // The reference is used after the lock is released. That works because a stored table is not
    // replaced, and resetCaches() moves it to `retired` instead of destroying it.
    return *c.infos;
}

const std::vector<SuitePtr> &suiteTable()
{
    auto &c = caches();
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.suites) {
        auto table = std::make_shared<std::vector<SuitePtr>>();
        for (const auto &suite : algorithmSuites()) {
            table->push_back(boost::make_shared<IProvider::AlgorithmParamSet>(suite));
        }
        c.suites = std::move(table);
    }
    return *c.suites;
}

/// The entry names, upper-cased for the name test.
std::vector<std::wstring> knownNames()
{
    // Fetched before the lock: infoTable() takes the same mutex, and std::mutex is not recursive,
    // so calling it below would hang.
    const auto &infos = infoTable();
    auto &c = caches();
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.knownNames) {
        std::vector<std::wstring> names;
        for (const auto &info : infos) {
            names.push_back(detail::upperCase(info->name));
        }
        c.knownNames = std::move(names);
    }
    return *c.knownNames;
}

std::vector<ProviderPtr> askInstalledCsps(const boost::weak_ptr<Session> &session)
{
    return BackEnds::installedCsps(session);
}

/// Fills a once-per-process list outside the lock and keeps the first stored one.
template <class T, class Make>
T onceFilled(boost::optional<T> Caches::*member, Make make)
{
    // The member pointer selects which list to fill. An empty list counts as filled and is not
    // asked for again before resetCaches(). When make() throws, nothing is stored and the next
    // call tries again.
    auto &c = caches();
    {
        const std::lock_guard<std::mutex> lock(c.mutex);
        if (c.*member) {
            return *(c.*member);
        }
    }
    T made = make();
    const std::lock_guard<std::mutex> lock(c.mutex);
    // Another thread may have stored its list while this one was in make(); then this thread's
    // list is dropped, and both callers return the same content.
    if (!(c.*member)) {
        c.*member = std::move(made);
    }
    return *(c.*member);
}

std::vector<ProviderPtr> listedCsps(const boost::weak_ptr<Session> &session)
{
    // The list is shared by the whole process, so the session of the call that fills it is the one
    // that counts; later sessions get the same list.
    return onceFilled(&Caches::listedCsps, [&] { return askInstalledCsps(session); });
}

std::vector<ProviderPtr> searchedCsps(const boost::weak_ptr<Session> &session)
{
    return onceFilled(&Caches::searchedCsps, [&] {
        const auto installed = askInstalledCsps(session);
        const ProviderSet ordered(installed.begin(), installed.end());
        return std::vector<ProviderPtr>(ordered.begin(), ordered.end());
    });
}

std::vector<StorePtr> systemStores()
{
    return onceFilled(&Caches::systemStores, [] {
        std::vector<StorePtr> stores;
        const auto backEnd = BackEnds::cryptoApi();
        if (backEnd->registryStore) {
            for (const auto &name : systemStoreNames) {
                // A store that cannot be had now is left out, and stays out until the caches are
                // reset.
                if (auto store = backEnd->registryStore(name, ICertificateStore::System)) {
                    stores.push_back(std::move(store));
                }
            }
        }
        return stores;
    });
}

/// The system store names in search order: sorted, with "my" swapped to the front.
const std::vector<std::string> &systemSearchOrder()
{
    static const std::vector<std::string> order = [] {
        std::vector<std::string> names(systemStoreNames.begin(), systemStoreNames.end());
        const auto my = std::find(names.begin(), names.end(), "my");
        if (my != names.end()) {
            // A swap, not a rotation: a, b, my, z becomes my, b, a, z, so the former first name
            // takes the old place of "my".
            std::iter_swap(names.begin(), my);
        }
        return names;
    }();
    return order;
}

const std::set<std::wstring> &preferredCspWideNames()
{
    static const std::set<std::wstring> names = [] {
        std::set<std::wstring> wide;
        for (const auto &name : preferredCspNames) {
            wide.insert(utf8ToWide(name));
        }
        return wide;
    }();
    return names;
}

bool matchesKnownName(const std::wstring &name, const std::vector<std::wstring> &known)
{
    const std::wstring upper = detail::upperCase(name);
    return std::any_of(known.begin(), known.end(), [&](const std::wstring &knownName) {
        // The names in `known` are already in upper case. Containment in either direction lets a
        // longer installed name, such as one with a version added, pass for the known one.
        return detail::containsEither(upper, knownName);
    });
}

StorePtr registryStore(const std::string &name)
{
    const auto backEnd = BackEnds::cryptoApi();
    return backEnd->registryStore ? backEnd->registryStore(name, ICertificateStore::System)
                                  : StorePtr();
}

StorePtr providerStore(const ProviderPtr &provider)
{
    const auto backEnd = BackEnds::cryptoApi();
    return backEnd->providerStore ? backEnd->providerStore(provider) : StorePtr();
}

StorePtr deviceStore(const DevicePtr &device)
{
    const auto backEnd = BackEnds::token();
    return backEnd->deviceStore ? backEnd->deviceStore(device) : StorePtr();
}

/// The token route of the store lookup: the first token module whose type occurs in the
/// search text decides. Answers none when no module decides (or the session is gone).
boost::optional<StorePtr> tokenStore(const boost::weak_ptr<Session> &session,
                                     const std::wstring &search)
{
    // The answer has three forms: none lets the caller try further table entries, a null store is
    // a final "no such store", and a store is the result. Turning the null into none would let a
    // later entry answer for a token that was clearly named.
    const auto view = BackEnds::lockSession(session);
    if (!view) {
        return boost::none;
    }
    for (const auto &module : view->tokenModules) {
        if (search.find(utf8ToWide(module.type)) == std::wstring::npos) {
            continue;
        }
        // In id order, not by address, so that the same devices always decide the same way.
        const auto devices = module.devices ? module.devices() : cryptoki::DeviceSet();
        if (devices.empty()) {
            // No tokens of the named vendor: its library's error when it cannot be used.
            if (module.checkLibrary) {
                module.checkLibrary();
            }
            return StorePtr();
        }
        DevicePtr chosen;
        // A single token may also be recognised by its model occurring in the search text: model
        // "m1" fits "m1 office" even if the id does not contain that text. With several tokens the
        // model could fit more than one, so only the id decides, and the first fit is taken.
        if (devices.size() == 1) {
            const auto &device = *devices.begin();
            const std::wstring id = detail::lowerUtf8(device->id);
            const std::wstring model = detail::lowerUtf8(device->model);
            if (id.find(search) != std::wstring::npos || search.find(model) != std::wstring::npos) {
                chosen = device;
            }
        } else {
            for (const auto &device : devices) {
                if (detail::lowerUtf8(device->id).find(search) != std::wstring::npos) {
                    chosen = device;
                    break;
                }
            }
        }
        if (!chosen && module.checkLibrary) {
            // The named token may be one that the listing left out for its error.
            module.checkLibrary();
        }
        // Once a module's type has matched, later modules are not tried, even when no device was
        // chosen.
        return chosen ? deviceStore(chosen) : StorePtr();
    }
    return boost::none;
}

class CryptoRegistryImpl final : public CryptoRegistry::Impl
{
public:
    // With a store name, lists that store; without one, calls itself for the name of each store
    // found. The result is ordered by pointer, so one certificate held by two stores appears twice
    // when the stores return separate objects.
    std::set<CertificatePtr> certificates(const CryptoRegistry::SessionRef &session,
                                          boost::optional<std::string> storeName) override
    {
        std::set<CertificatePtr> result;
        if (storeName) {
            const auto found = store(session, *storeName);
            if (!found) {
                return result;
            }
            for (const auto &certificate : found->certificates()) {
                const auto key = certificate ? certificate->publicKey() : nullptr;
                // RSA certificates are left out of the listing. A certificate whose public key
                // cannot be had is kept, since its algorithm is unknown.
                if (key && key->algorithm() == kRsaKeyAlgorithm) {
                    continue;
                }
                result.insert(certificate);
            }
            return result;
        }
        for (const auto &each : stores(session, boost::none)) {
            if (each->type() != ICertificateStore::Device) {
                // Outside the try block on purpose of the rule: only token stores may fail
                // quietly, an error of another store ends the whole listing. The name goes through
                // store() again, so the certificates come from a newly resolved store, not from
                // `each`.
                const auto found = certificates(session, each->name());
                result.insert(found.begin(), found.end());
                continue;
            }
            try {
                const auto found = certificates(session, each->name());
                result.insert(found.begin(), found.end());
            } catch (const std::runtime_error &error) {
                // A token pulled out or failing while it is listed leaves the listing; the
                // other stores are listed. A request naming it still gets the error.
                BOOST_LOG_TRIVIAL(warning) << "crypto registry: the certificates of "
                                           << each->name() << " are left out: " << error.what();
            }
        }
        return result;
    }

    ProviderSet providers(const CryptoRegistry::SessionRef &session,
                          boost::optional<int> providerType) override
    {
        const auto known = knownNames();
        ProviderSet result;
        // Type 0 stands for tokens: 0 asks the token back end only, any other number the CSPs
        // only, and no type asks both. The loops still compare the exact type.
        const bool withCsps = !providerType || *providerType != 0;
        const bool withTokens = !providerType || *providerType == 0;
        if (withCsps) {
            for (const auto &csp : listedCsps(session)) {
                if (!csp || (providerType && csp->type() != *providerType)) {
                    continue;
                }
                // Providers missing from the known table are dropped even when they are installed
                // and of the right type.
                if (matchesKnownName(csp->name(), known)) {
                    result.insert(csp);
                }
            }
        }
        if (withTokens) {
            const auto backEnd = BackEnds::token();
            if (backEnd->providers) {
                for (const auto &token : backEnd->providers(session)) {
                    if (!token || (providerType && token->type() != *providerType)) {
                        continue;
                    }
                    if (matchesKnownName(token->name(), known)) {
                        result.insert(token);
                    }
                }
            }
        }
        return result;
    }

    std::set<StorePtr> stores(const CryptoRegistry::SessionRef &session,
                              boost::optional<int> storeType) override
    {
        std::set<StorePtr> all;
        for (const auto &system : systemStores()) {
            all.insert(system);
        }
        for (const auto &provider : providers(session, boost::none)) {
            // The device tells the two kinds apart: a provider without one gets a CSP store, whose
            // errors pass to the caller.
            const auto device = provider->device();
            StorePtr made;
            if (!device) {
                made = providerStore(provider);
            } else {
                try {
                    made = deviceStore(device);
                } catch (const std::runtime_error &error) {
                    // A token store reads its certificates when it is made: a token pulled
                    // out or failing meanwhile leaves the stores; the others stay.
                    BOOST_LOG_TRIVIAL(warning) << "crypto registry: the certificates of "
                                               << device->id << " are left out: " << error.what();
                }
            }
            if (made) {
                all.insert(std::move(made));
            }
        }
        // The type is applied last, so asking for system stores alone still builds the provider
        // and token stores, with whatever delay or error that brings.
        if (!storeType) {
            return all;
        }
        std::set<StorePtr> result;
        for (const auto &each : all) {
            if (each->type() == *storeType) {
                result.insert(each);
            }
        }
        return result;
    }

    cryptoki::DeviceSet devices(const CryptoRegistry::SessionRef &session) override
    {
        const auto backEnd = BackEnds::token();
        if (!backEnd->devices) {
            return {};
        }
        const auto listed = backEnd->devices(session, boost::none);
        return cryptoki::DeviceSet(listed.begin(), listed.end());
    }

    const std::vector<SuitePtr> &algorithmParamSets() override { return suiteTable(); }

    const std::vector<InfoPtr> &providerInfos() override { return infoTable(); }

    SuitePtr algorithmParamSet(boost::string_view oid) override
    {
        if (oid.empty()) {
            return nullptr;
        }
        const std::string text(oid.data(), oid.size());
        for (const auto &suite : suiteTable()) {
            // The OID may stand for a key, signature or digest algorithm or for a parameter set.
            // When several suites share it, the first in table order is returned, so the order of
            // the suites matters.
            if (suite->publicKeyAlgorithm == text || suite->signatureAlgorithm == text
                || suite->digestAlgorithm == text || suite->paramSets.count(text) != 0) {
                return suite;
            }
        }
        return nullptr;
    }

    InfoPtr providerInfo(boost::string_view name) override
    {
        if (name.empty()) {
            return nullptr;
        }
        const std::string query(name.data(), name.size());
        auto &c = caches();
        {
            const std::lock_guard<std::mutex> lock(c.mutex);
            const auto cached = c.infoByQuery.find(query);
            if (cached != c.infoByQuery.end()) {
                return cached->second;
            }
        }
        // Runs without the lock, because searchInfo() reaches infoTable(), which takes it. Two
        // threads may therefore search for the same text at once; emplace() then keeps the first
        // answer and both return it.
        const InfoPtr found = searchInfo(detail::lowerCase(detail::decodeName(query)));
        const std::lock_guard<std::mutex> lock(c.mutex);
        return c.infoByQuery.emplace(query, found).first->second;
    }

    // Resolves a name in steps: aliases are replaced first, then system stores are tried, then the
    // known-provider table in two passes. Pass 0 accepts equal names only; pass 1 also accepts an
    // entry name or alias inside the text. An exact entry late in the table thus beats a partial
    // one early in it.
    StorePtr store(const CryptoRegistry::SessionRef &session, boost::string_view name) override
    {
        if (name.empty()) {
            return nullptr;
        }
        const std::string resolved = CryptoVocabulary(name);
        const std::wstring lowered = detail::lowerCase(detail::decodeName(resolved));
        if (storeDisplayNames.count(wideToUtf8(lowered)) != 0) {
            // Final even when null: a system store name is not tried as a provider name.
            return registryStore(resolved);
        }
        const auto &infos = infoTable();
        for (int pass = 0; pass < 2; ++pass) {
            std::wstring search = lowered;
            for (const auto &info : infos) {
                const std::wstring entryName = detail::lowerCase(info->name);
                bool matched = utf8ToWide(info->displayName) == search || entryName == search;
                if (matched) {
                    // A display name is exchanged for the entry name, because the token route
                    // compares this text with module types and device ids. The change lasts for
                    // the rest of the pass; the next pass starts again from the caller's text.
                    search = entryName;
                } else if (pass == 1) {
                    matched = search.find(entryName) != std::wstring::npos
                              || std::any_of(info->aliases.begin(),
                                             info->aliases.end(),
                                             [&](const std::wstring &alias) {
                                                 return search.find(detail::lowerCase(alias))
                                                        != std::wstring::npos;
                                             });
                }
                if (!matched) {
                    continue;
                }
                // A CSP that is not installed or gives no store does not end the search: the same
                // entry is then tried on the token route, and after that the following entries.
                if (info->hardware == 0) {
                    if (auto csp = cspStore(*info)) {
                        return csp;
                    }
                }
                if (const auto decided = tokenStore(session, search)) {
                    return *decided;
                }
            }
        }
        return nullptr;
    }

    // Finds where a certificate is held and returns the held copy together with its store. A named
    // store is the only place searched. Without a name the order is system stores with "my" first,
    // then tokens, then preferred CSPs, and the first hit ends the search.
    boost::shared_ptr<ICertificate::Info> certificateInfo(const CryptoRegistry::SessionRef &session,
                                                          const CertificatePtr &certificate,
                                                          boost::string_view storeName) override
    {
        if (!certificate) {
            return nullptr;
        }
        if (!storeName.empty()) {
            const auto found = store(session, storeName);
            if (found) {
                if (auto copy = found->findCertificate(*certificate)) {
                    return makeInfo(copy, found);
                }
            }
            // An unknown store and a store without the certificate give the same null; there is no
            // fallback to the other places.
            return nullptr;
        }
        for (const auto &name : systemSearchOrder()) {
            if (const auto system = registryStore(name)) {
                if (auto copy = system->findCertificate(*certificate)) {
                    return makeInfo(copy, system);
                }
            }
        }
        // A token that fails while it is searched does not hide the certificate elsewhere;
        // when it is found nowhere, the token's error is the answer.
        std::exception_ptr tokenFailure;
        if (const auto view = BackEnds::lockSession(session)) {
            for (const auto &module : view->tokenModules) {
                if (!module.devices || !module.findCertificate) {
                    continue;
                }
                for (const auto &device : module.devices()) {
                    try {
                        if (auto copy = module.findCertificate(*device, *certificate)) {
                            // The store is made inside the try block too: if the token fails at
                            // this point, the hit is given up and the search goes on.
                            return makeInfo(copy, deviceStore(device));
                        }
                    } catch (const std::runtime_error &error) {
                        BOOST_LOG_TRIVIAL(warning) << "crypto registry: " << device->id
                                                   << " not searched: " << error.what();
                        // Only the first failure is kept; later ones appear in the log alone.
                        if (!tokenFailure) {
                            tokenFailure = std::current_exception();
                        }
                    }
                }
            }
        }
        const auto &preferred = preferredCspWideNames();
        for (const auto &csp : searchedCsps(session)) {
            // The names must be equal here, case included, unlike the loose comparison in
            // providers().
            if (!csp || preferred.count(csp->name()) == 0) {
                continue;
            }
            if (auto copy = csp->findCertificate(certificate)) {
                return makeInfo(copy, providerStore(csp));
            }
        }
        // Reached only when no place had the certificate. Without the rethrow, a caller could not
        // tell "not held" from "the token could not be read".
        if (tokenFailure) {
            std::rethrow_exception(tokenFailure);
        }
        return nullptr;
    }

private:
    static boost::shared_ptr<ICertificate::Info> makeInfo(CertificatePtr certificate,
                                                          StorePtr store)
    {
        auto info = boost::make_shared<ICertificate::Info>();
        info->certificate = std::move(certificate);
        info->store = std::move(store);
        return info;
    }

    /// The provider store of a known CSP when the CSP is installed and answers.
    static StorePtr cspStore(const IProvider::Info &info)
    {
        const auto backEnd = BackEnds::cryptoApi();
        if (!backEnd->provider) {
            return nullptr;
        }
        const auto csp = backEnd->provider(info.type, info.name, boost::none);
        // An installed CSP that reports no algorithms is treated as absent, so store() goes on to
        // its other routes.
        if (!csp || csp->algorithms().empty()) {
            return nullptr;
        }
        return providerStore(csp);
    }

    // Expects a query in lower case. Three full passes go from strict to loose: equal name, then
    // query inside the name, then alias and query containing each other. With names "ab pro" and
    // "ab" in that order, "ab" gives the second entry, although the first contains it too.
    static InfoPtr searchInfo(const std::wstring &query)
    {
        const auto &infos = infoTable();
        for (const auto &info : infos) {
            if (detail::lowerCase(info->name) == query) {
                return info;
            }
        }
        for (const auto &info : infos) {
            if (detail::lowerCase(info->name).find(query) != std::wstring::npos) {
                return info;
            }
        }
        for (const auto &info : infos) {
            for (const auto &alias : info->aliases) {
                const std::wstring lowered = detail::lowerCase(alias);
                // An empty alias would be contained in every query and make its entry match
                // anything.
                if (!lowered.empty() && detail::containsEither(lowered, query)) {
                    return info;
                }
            }
        }
        return nullptr;
    }
};

} // namespace

boost::shared_ptr<CryptoRegistry::Impl> CryptoRegistry::instance()
{
    static const boost::shared_ptr<Impl> impl = boost::make_shared<CryptoRegistryImpl>();
    return impl;
}

std::set<CertificatePtr> CryptoRegistry::certificates(const SessionRef &session,
                                                      boost::optional<std::string> storeName)
{
    return instance()->certificates(session, std::move(storeName));
}

ProviderSet CryptoRegistry::providers(const SessionRef &session, boost::optional<int> providerType)
{
    return instance()->providers(session, providerType);
}

const std::vector<InfoPtr> &CryptoRegistry::providerInfos()
{
    return instance()->providerInfos();
}

SuitePtr CryptoRegistry::algorithmParamSet(boost::string_view oid)
{
    return instance()->algorithmParamSet(oid);
}

InfoPtr CryptoRegistry::providerInfo(boost::string_view name)
{
    return instance()->providerInfo(name);
}

StorePtr CryptoRegistry::store(const SessionRef &session, boost::string_view name)
{
    return instance()->store(session, name);
}

boost::shared_ptr<ICertificate::Info> CryptoRegistry::certificateInfo(
    const SessionRef &session, const CertificatePtr &certificate, boost::string_view storeName)
{
    return instance()->certificateInfo(session, certificate, storeName);
}

ProviderPtr CryptoRegistry::provider(const SessionRef &session, boost::string_view name)
{
    if (name.empty()) {
        return nullptr;
    }
    const std::wstring wanted = detail::lowerUtf8(std::string(name.data(), name.size()));
    // The set is built anew for each call, and the first candidate whose name contains the wanted
    // text, or is contained in it, is returned.
    for (const auto &candidate : providers(session, boost::none)) {
        if (isProviderNamed(wanted, candidate)) {
            return candidate;
        }
    }
    // When the name mentions a token vendor, the check may throw that library's error, which tells
    // more than a null result.
    BackEnds::checkNamedVendor(session, name);
    return nullptr;
}

std::set<std::string> CryptoRegistry::algorithms(const IProvider &provider)
{
    InfoPtr entry;
    for (const auto &info : providerInfos()) {
        // Both type and exact name must agree. A provider outside the table gives an empty set
        // without being asked for its algorithms.
        if (info->type == provider.type() && info->name == provider.name()) {
            entry = info;
            break;
        }
    }
    if (!entry) {
        return {};
    }
    auto &c = caches();
    {
        const std::lock_guard<std::mutex> lock(c.mutex);
        if (!entry->algorithms.empty()) {
            return entry->algorithms;
        }
    }
    // Asked without the lock, as this calls into the provider. An empty answer is not remembered,
    // so the provider is asked again next time.
    const auto own = provider.algorithms();
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (entry->algorithms.empty()) {
        entry->algorithms.insert(own.begin(), own.end());
    }
    // Returned by value, and copied before the lock ends, because the entry's set is shared
    // between threads.
    return entry->algorithms;
}

// Makes the next calls ask the back ends again. The info and suite tables are handed out by
// reference and so are kept in `retired`, which grows with each reset; the other lists leave this
// file as copies and can simply be dropped. Algorithms learned for the old entries have to be
// asked for again.
void CryptoRegistry::resetCaches()
{
    auto &c = caches();
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (c.infos) {
        c.retired.push_back(c.infos);
    }
    if (c.suites) {
        c.retired.push_back(c.suites);
    }
    c.infos.reset();
    c.suites.reset();
    c.knownNames.reset();
    c.listedCsps.reset();
    c.searchedCsps.reset();
    c.systemStores.reset();
    c.infoByQuery.clear();
}

bool isProviderNamed(const std::wstring &name, const boost::shared_ptr<IProvider> &provider)
{
    if (!provider) {
        return false;
    }
    // Containment works both ways and ignores case. An empty name fits every provider, which is
    // why the callers in the factory and in CryptoRegistry::provider() turn it away first.
    return detail::containsEither(detail::upperCase(provider->name()), detail::upperCase(name));
}

} // namespace orvalen::plugin::crypto
