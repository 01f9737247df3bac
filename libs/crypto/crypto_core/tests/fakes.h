/*
 * Lets a test describe a machine in public fields and have the crypto core see it through
 * BackEnds. Fake certificates, providers and stores mostly hand back what their fields hold, and
 * compare certificates by their encoded octets. FakeMachine::install registers callbacks that
 * build providers and stores on demand from the machine's current fields, while counters and logs
 * record what the core asked for. A test fills the machine, installs it and then runs the code
 * under test, keeping the machine alive as long as the back ends are in use.
 */
#pragma once

// Fake back-end objects for the crypto core's tests: plain records behind the crypto
// interfaces, and helpers that register them as the back ends.

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_certificate_store.h"
#include "crypto/crypto_core/i_hash.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/i_public_key.h"
#include "crypto/crypto_core/public_key.h"
#include "crypto/crypto_core/signature_factory.h"
#include "shared/encoding.h"

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <functional>
#include <ios>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvalen::plugin::crypto::testing {

// A certificate whose answers come straight from its fields; nothing is parsed out of `der`, so
// the fields need not agree with it. It never offers a private key, a Cryptoki view or an SSL
// view.
class FakeCertificate final : public ICertificate
{
public:
    std::string der;
    std::string serial;
    // Counted from zero as in X.509, so the default 2 means version 3.
    int versionNumber = 2;
    std::string subjectText;
    std::string issuerText;
    std::string signatureOid = "1.2.643.7.1.1.3.2";
    std::string friendly;
    // Left unset, a ptime is not_a_date_time, so a test that needs a validity period has to set
    // both ends.
    boost::posix_time::ptime validFrom;
    boost::posix_time::ptime validTo;
    // None means that the certificate states no key usage, which differs from a stated value of 0.
    boost::optional<std::uint16_t> usage;
    std::vector<std::string> extendedUsage;
    // None means no container. An empty name can be set too, and describeCertificate treats that
    // as having no private key.
    boost::optional<std::wstring> keyContainer;
    boost::optional<boost::posix_time::ptime> keyFrom;
    boost::optional<boost::posix_time::ptime> keyTo;
    boost::optional<std::string> sha1;
    boost::shared_ptr<IPublicKey> key;
    boost::shared_ptr<IProvider> keyProvider;
    std::string digestOid;
    bool wincrypt = false;
    // Calls to provider() and container(), in order, with the search flag written out. The other
    // getters leave no trace here.
    std::vector<std::string> calls;
    /// What `install` does; false when unset.
    std::function<bool(const IProvider &, boost::wstring_view)> onInstall;

    wincrypt::Certificate *asWincrypt() override
    {
        // The result only serves as a non-null mark that this is a CryptoAPI certificate. The
        // object is not really of that type, so the pointer must not be dereferenced.
        return wincrypt ? reinterpret_cast<wincrypt::Certificate *>(this) : nullptr;
    }

    cryptoki::Certificate *asCryptoki() override { return nullptr; }

    ssl::Certificate *asSsl() override { return nullptr; }

    boost::shared_ptr<IPrivateKey> privateKey() const override { return nullptr; }

    boost::shared_ptr<IPublicKey> publicKey() override { return key; }

    // Answers the same provider whether or not a search is asked for; only the log shows the
    // difference.
    boost::shared_ptr<IProvider> provider(bool search) override
    {
        calls.push_back(search ? "provider(true)" : "provider(false)");
        return keyProvider;
    }

    boost::optional<std::wstring> container() override
    {
        calls.push_back("container");
        return keyContainer;
    }

    std::set<boost::shared_ptr<IProvider>> providers(const boost::weak_ptr<Session> &) override
    {
        return {};
    }

    int version() override { return versionNumber; }

    std::string encoded() override { return der; }

    std::string issuer() override { return issuerText; }

    std::string subject() override { return subjectText; }

    std::string serialNumber() override { return serial; }

    std::string hashAlgorithm() override { return digestOid; }

    std::string signatureAlgorithm() override { return signatureOid; }

    std::string friendlyName() override { return friendly; }

    NameFields issuerFields() override { return {}; }

    NameFields subjectFields() override { return {}; }

    boost::posix_time::ptime notBefore() override { return validFrom; }

    boost::posix_time::ptime notAfter() override { return validTo; }

    boost::optional<std::uint16_t> keyUsage() override { return usage; }

    boost::optional<std::wstring> subjectSignTool() override { return boost::none; }

    boost::optional<std::wstring> issuerSignTool() override { return boost::none; }

    boost::optional<boost::posix_time::ptime> privateKeyNotBefore() override { return keyFrom; }

    boost::optional<boost::posix_time::ptime> privateKeyNotAfter() override { return keyTo; }

    std::vector<std::string> enhancedKeyUsage() override { return extendedUsage; }

    boost::optional<std::string> thumbprint() override { return sha1; }

    bool install(const IProvider &provider, boost::wstring_view container) const override
    {
        return onInstall ? onInstall(provider, container) : false;
    }
};

// The octets act as the certificate's identity, since the fake providers, stores and modules look
// certificates up by encoded(). Without a key algorithm the public key stays null.
inline boost::shared_ptr<FakeCertificate> makeCertificate(const std::string &der,
                                                          const std::string &keyAlgorithm = {})
{
    auto certificate = boost::make_shared<FakeCertificate>();
    certificate->der = der;
    if (!keyAlgorithm.empty()) {
        certificate->key = boost::make_shared<PublicKey>("key", keyAlgorithm, "");
    }
    return certificate;
}

/// A hash object that reads the whole stream and answers fixed digest octets.
class FakeHash final : public IHash
{
public:
    explicit FakeHash(std::string digest)
        : digest(std::move(digest))
    {}

    std::string digest;
    // Total octets read over all create() calls; it is not reset between them.
    std::uint64_t consumed = 0;

    // Reads in blocks of up to 4096 octets: a stream of 5000 is counted as 4096 + 904. The short
    // last read sets the end and fail bits, which ends the loop, but its octets still count
    // through gcount().
    std::string create(std::istream &data) override
    {
        char buffer[4096];
        while (data.good()) {
            data.read(buffer, sizeof buffer);
            // Only the bad bit is treated as an error, because the fail bit is also set by an
            // ordinary short read at the end of the data.
            if (data.bad()) {
                throw std::ios_base::failure("fake hash: read failed");
            }
            consumed += static_cast<std::uint64_t>(data.gcount());
        }
        return digest;
    }

    std::string sign() override { return {}; }

    bool verify(boost::string_view) override { return false; }
};

// A provider answered from its fields. Giving it a device makes it a token's provider; without one
// it stands for a CSP. type() and name() return references into the object, so they are valid only
// while it lives.
class FakeProvider final : public IProvider
{
public:
    FakeProvider(int type, std::wstring name, boost::shared_ptr<cryptoki::Device> device = {})
        : providerType(type)
        , providerName(std::move(name))
        , tokenDevice(std::move(device))
    {}

    int providerType;
    std::wstring providerName;
    boost::shared_ptr<cryptoki::Device> tokenDevice;
    // The container this object was opened on; FakeMachine sets it from the container passed with
    // the request.
    boost::optional<std::wstring> bound;
    boost::optional<std::string> descriptionText;
    boost::optional<std::string> familyCode;
    boost::optional<std::wstring> versionText;
    std::set<std::string> ownAlgorithms;
    // Searched by findCertificate only. certificates() returns an empty set whatever is held here.
    std::vector<boost::shared_ptr<ICertificate>> held;
    /// The bound container's public key; none when unset.
    boost::shared_ptr<IPublicKey> key;
    /// The provider's hash objects; none when unset.
    std::function<boost::shared_ptr<IHash>(boost::string_view algorithm)> makeHash;
    // Lets a test see whether an answer was cached or asked for again. It is mutable because
    // algorithms() is const.
    mutable int algorithmCalls = 0;

    boost::optional<std::string> description() const override { return descriptionText; }

    boost::optional<std::string> family() const override { return familyCode; }

    std::set<boost::shared_ptr<IProvider>>
    providers(const boost::weak_ptr<Session> &) const override
    {
        return {};
    }

    std::set<std::wstring> containers() const override { return {}; }

    std::set<std::string> algorithms() const override
    {
        ++algorithmCalls;
        return ownAlgorithms;
    }

    std::set<boost::shared_ptr<ICertificate>> certificates() const override { return {}; }

    boost::shared_ptr<IPublicKey> publicKey() const override { return key; }

    boost::shared_ptr<cryptoki::Device> device() const override { return tokenDevice; }

    // Matches by encoded octets, not by pointer, so another object for the same certificate is
    // found. The first match wins, and null means none.
    boost::shared_ptr<ICertificate>
    findCertificate(const boost::shared_ptr<ICertificate> &certificate) const override
    {
        for (const auto &each : held) {
            if (each->encoded() == certificate->encoded()) {
                return each;
            }
        }
        return nullptr;
    }

    // The certificate is ignored; only the algorithm reaches makeHash.
    boost::shared_ptr<IHash> hash(const boost::shared_ptr<ICertificate> &,
                                  boost::string_view algorithm) const override
    {
        return makeHash ? makeHash(algorithm) : nullptr;
    }

    const int &type() const override { return providerType; }

    const std::wstring &name() const override { return providerName; }

    boost::optional<std::wstring> container(const ICertificate &) const override
    {
        return boost::none;
    }

    boost::optional<std::wstring> boundContainer() const override { return bound; }

    boost::optional<std::wstring> version() const override { return versionText; }
};

// A store over a list of certificates. Writing does not alter that list: additions are only logged
// and deletions only reported, so a later read gives the same certificates as before.
class FakeStore final : public ICertificateStore
{
public:
    FakeStore(std::string name, int type)
        : storeName(std::move(name))
        , storeType(type)
    {}

    std::string storeName;
    int storeType;
    // FakeMachine fills this for a provider's store and `device` for a token's store; both stay
    // null for a system store.
    boost::shared_ptr<IProvider> provider;
    boost::shared_ptr<cryptoki::Device> device;
    std::vector<boost::shared_ptr<ICertificate>> held;
    /// The DER of every certificate added, in order.
    mutable std::vector<std::string> added;
    /// What `deleteCertificate` does; false when unset.
    std::function<bool(const ICertificate &)> onDelete;

    /// What every read raises (a token pulled out, say); none: reads work.
    boost::optional<std::string> failure;

    std::set<boost::shared_ptr<ICertificate>> certificates() override
    {
        if (failure) {
            throw std::runtime_error(*failure);
        }
        // The set is ordered by pointer, so the order of `held` is lost, and an object held twice
        // appears once.
        return {held.begin(), held.end()};
    }

    boost::shared_ptr<ICertificate> findCertificate(const ICertificate &certificate) override
    {
        // Checked before the search, so a failing store raises even when it holds nothing.
        if (failure) {
            throw std::runtime_error(*failure);
        }
        // The cast is needed because ICertificate::encoded() is not const.
        auto &wanted = const_cast<ICertificate &>(certificate);
        for (const auto &each : held) {
            if (each->encoded() == wanted.encoded()) {
                return each;
            }
        }
        return nullptr;
    }

    void addCertificate(const ICertificate &certificate) const override
    {
        // `held` is left alone, so findCertificate does not see a certificate added this way.
        added.push_back(const_cast<ICertificate &>(certificate).encoded());
    }

    bool deleteCertificate(const ICertificate &certificate) const override
    {
        // The store drops nothing itself; a test that expects the certificate to vanish has to do
        // that in onDelete.
        return onDelete ? onDelete(certificate) : false;
    }

    const std::string &name() override { return storeName; }

    int type() override { return storeType; }
};

// The id joins model and serial with a space: "Rutoken ECP" and "0A1B" give "Rutoken ECP 0A1B". It
// is the key of the per-device maps in FakeMachine::Module and the name of the token's provider,
// so two devices need different ids. The slot is not part of it.
inline boost::shared_ptr<cryptoki::Device>
makeDevice(const std::string &model, const std::string &serial, unsigned long slot = 0)
{
    auto device = boost::make_shared<cryptoki::Device>();
    device->model = model;
    device->serial = serial;
    device->id = model + " " + serial;
    device->slot = slot;
    return device;
}

/// Marks the factory a fake back end made, so tests can tell which one answered.
struct NamedSignatureFactory final : SignatureFactory
{
    explicit NamedSignatureFactory(std::string name)
        : backEnd(std::move(name))
    {}

    // "wincrypt" or "token" when made by FakeMachine.
    std::string backEnd;
};

/// A machine of fakes: installed CSPs, system stores with their certificates, token
/// modules with their devices. `install()` registers it as the back ends and resets the
/// registry's caches.
struct FakeMachine
{
    std::vector<boost::shared_ptr<FakeProvider>> csps;
    // Keyed by store name alone; the store type asked for does not affect what is found.
    std::map<std::string, std::vector<boost::shared_ptr<ICertificate>>> systemCertificates;

    struct Module
    {
        std::string type;
        std::vector<boost::shared_ptr<cryptoki::Device>> devices;
        // Device ids are the keys, and they must equal Device::id exactly, or the store comes up
        // empty.
        std::map<std::string, std::vector<boost::shared_ptr<ICertificate>>> onDevice; // by id
        /// Devices whose reads raise, by id, with the error's text.
        std::map<std::string, std::string> failing;
        /// Devices whose store cannot be made, by id, with the error's text.
        std::map<std::string, std::string> failingStores;
        // Grows by one each time setCacheMode is called with its reset flag on.
        int cacheResets = 0;
        /// The module's library check; none: the library can be used.
        std::function<void()> checkLibrary;
    };

    // Shared pointers, so the callbacks handed out in a SessionView keep their module alive and
    // see later changes to its devices and certificates.
    std::vector<std::shared_ptr<Module>> modules;
    // When false, locking the session gives none, as for a session that has ended.
    bool sessionAlive = true;
    bool cacheEnabled = true;
    // This and the next two counters tell how often the back end was really asked, so a test can
    // tell a cached answer from a fresh one.
    int cspListings = 0;
    int tokenListings = 0;
    int findDeviceCalls = 0;
    // One entry for each opening, in order, so a store opened twice is listed twice.
    std::vector<std::string> openedStores;
    // Entries read "wincrypt <type>" or "token <device id> <type>", in the order the factories
    // were asked for.
    std::vector<std::string> signatureFactories;

    // Devices in module order and then in each module's own order. Nothing is merged, so a device
    // listed by two modules appears twice.
    std::vector<boost::shared_ptr<cryptoki::Device>> allDevices() const
    {
        std::vector<boost::shared_ptr<cryptoki::Device>> all;
        for (const auto &module : modules) {
            all.insert(all.end(), module->devices.begin(), module->devices.end());
        }
        return all;
    }

    void install();
};

// Most callbacks capture `this`, so the machine must neither move nor be destroyed while they are
// registered. They read the fields when called, so changes made after install() take effect
// without another install, unless the registry has already cached an answer.
inline void FakeMachine::install()
{
    CryptoApiBackEnd cryptoApi;
    // Each call gives a new object, matched on both type and name. A copy takes over only the
    // algorithms and the requested container, so the description, family and version set on the
    // CSP do not carry over, and algorithm calls on the copy do not count on the original.
    cryptoApi.provider =
        [this](int type, const std::wstring &name, const boost::optional<std::wstring> &container) {
            for (const auto &csp : csps) {
                if (csp->providerType == type && csp->providerName == name) {
                    auto copy = boost::make_shared<FakeProvider>(type, name);
                    copy->ownAlgorithms = csp->ownAlgorithms;
                    copy->bound = container;
                    return boost::shared_ptr<IProvider>(copy);
                }
            }
            // Not installed: the object is made all the same, and answers no algorithms.
            auto made = boost::make_shared<FakeProvider>(type, name);
            made->bound = container;
            return boost::shared_ptr<IProvider>(made);
        };
    // Unlike the lookup by name, this hands out the CSP objects themselves, so their own counters
    // and all their fields are visible to the core.
    cryptoApi.installedProviders = [this](const boost::weak_ptr<Session> &) {
        ++cspListings;
        return std::vector<boost::shared_ptr<IProvider>>(csps.begin(), csps.end());
    };
    // Takes the octets as they are, without parsing, so any text can serve as a certificate.
    cryptoApi.certificate = [](const std::string &data,
                               const boost::optional<ICertificate::Format> &format) {
        auto certificate = makeCertificate(data);
        // The friendly name carries the format argument back to the test, for example "format 1",
        // or "no format" when none was given.
        certificate->friendly = format ? "format " + std::to_string(*format) : "no format";
        certificate->wincrypt = true;
        return boost::shared_ptr<ICertificate>(certificate);
    };
    // An unknown name still gives a store, only an empty one, and the opening is logged either
    // way.
    cryptoApi.registryStore = [this](const std::string &name, int type) {
        openedStores.push_back(name);
        auto store = boost::make_shared<FakeStore>(name, type);
        const auto found = systemCertificates.find(name);
        if (found != systemCertificates.end()) {
            store->held = found->second;
        }
        return boost::shared_ptr<ICertificateStore>(store);
    };
    // The store bears the provider's name in UTF-8 and starts empty; certificates held by the
    // provider are not copied into it.
    cryptoApi.providerStore = [](const boost::shared_ptr<IProvider> &provider) {
        auto store =
            boost::make_shared<FakeStore>(wideToUtf8(provider->name()), ICertificateStore::Memory);
        store->provider = provider;
        return boost::shared_ptr<ICertificateStore>(store);
    };
    // There is no fake request creator, so callers get a null pointer.
    cryptoApi.csrCreator = [] { return boost::shared_ptr<ICsrCreator>(); };
    cryptoApi.signatureFactory = [this](const std::string &type) {
        signatureFactories.push_back("wincrypt " + type);
        return std::unique_ptr<SignatureFactory>(new NamedSignatureFactory("wincrypt"));
    };
    BackEnds::setCryptoApi(std::move(cryptoApi));

    TokenBackEnd token;
    // A token's provider has type 0, the device id as its name and the device attached.
    token.provider = [](const boost::shared_ptr<cryptoki::Device> &device) {
        return boost::shared_ptr<IProvider>(
            boost::make_shared<FakeProvider>(0, utf8ToWide(device->id), device));
    };
    // The objects are new on each call, so providers from two listings never compare equal by
    // pointer.
    token.providers = [this](const boost::weak_ptr<Session> &) {
        ++tokenListings;
        std::set<boost::shared_ptr<IProvider>> providers;
        for (const auto &device : allDevices()) {
            providers.insert(boost::make_shared<FakeProvider>(0, utf8ToWide(device->id), device));
        }
        return providers;
    };
    // Without a name this gives every device. With one, either the model or the full id may match,
    // so a model shared by two tokens gives both.
    token.devices = [this](const boost::weak_ptr<Session> &,
                           const boost::optional<std::string> &name) {
        std::vector<boost::shared_ptr<cryptoki::Device>> found;
        for (const auto &device : allDevices()) {
            if (!name || device->model == *name || device->id == *name) {
                found.push_back(device);
            }
        }
        return found;
    };
    // Uses the same match as the device list but stops at the first device in module order; null
    // means none.
    token.findDevice = [this](const boost::weak_ptr<Session> &, const std::string &name) {
        ++findDeviceCalls;
        for (const auto &device : allDevices()) {
            if (device->model == name || device->id == name) {
                return device;
            }
        }
        return boost::shared_ptr<cryptoki::Device>();
    };
    // A device in failingStores raises here, before there is a store. One in `failing` gets its
    // store, and the error comes on the first read.
    token.deviceStore = [this](const boost::shared_ptr<cryptoki::Device> &device) {
        for (const auto &module : modules) {
            const auto failing = module->failingStores.find(device->id);
            if (failing != module->failingStores.end()) {
                // A token store reads its certificates when it is made.
                throw std::runtime_error(failing->second);
            }
        }
        auto store = boost::make_shared<FakeStore>(device->id, ICertificateStore::Device);
        store->device = device;
        // If several modules know the device id, the certificates of the last one replace those of
        // the earlier ones instead of joining them.
        for (const auto &module : modules) {
            const auto held = module->onDevice.find(device->id);
            if (held != module->onDevice.end()) {
                store->held = held->second;
            }
            const auto failing = module->failing.find(device->id);
            if (failing != module->failing.end()) {
                store->failure = failing->second;
            }
        }
        return boost::shared_ptr<ICertificateStore>(store);
    };
    token.signatureFactory = [this](const boost::shared_ptr<cryptoki::Device> &device,
                                    const std::string &type) {
        signatureFactories.push_back("token " + device->id + " " + type);
        return std::unique_ptr<SignatureFactory>(new NamedSignatureFactory("token"));
    };
    BackEnds::setToken(std::move(token));

    ModuleAccess access;
    // Builds a new view on each lock. The session argument is ignored; sessionAlive alone decides
    // whether there is one.
    access.lock = [this](const boost::weak_ptr<Session> &) -> boost::optional<SessionView> {
        if (!sessionAlive) {
            return boost::none;
        }
        SessionView view;
        // Copied at the time of the lock, so changing the machine's flag affects the next view and
        // not one already handed out.
        view.cacheEnabled = cacheEnabled;
        for (const auto &module : modules) {
            TokenModule entry;
            entry.type = module->type;
            // Captures the module by value as a shared pointer and reads its devices when called,
            // so a token added after the lock still shows up.
            entry.devices = [module] {
                return cryptoki::DeviceSet(module->devices.begin(), module->devices.end());
            };
            entry.findCertificate = [module](const cryptoki::Device &device,
                                             const ICertificate &certificate) {
                // Comes before the search, so a failing device raises even if the certificate is
                // listed on it.
                const auto failing = module->failing.find(device.id);
                if (failing != module->failing.end()) {
                    throw std::runtime_error(failing->second);
                }
                auto &wanted = const_cast<ICertificate &>(certificate);
                // Looking up a device without certificates adds an empty entry for it to onDevice,
                // which then reads as no match.
                for (const auto &each : module->onDevice[device.id]) {
                    if (each->encoded() == wanted.encoded()) {
                        return each;
                    }
                }
                return boost::shared_ptr<ICertificate>();
            };
            // Only resets are counted; the first flag is ignored.
            entry.setCacheMode = [module](bool, bool reset) {
                if (reset) {
                    ++module->cacheResets;
                }
            };
            // Copied when the session is locked, unlike the device list, so a check set later
            // needs a new lock to take effect.
            entry.checkLibrary = module->checkLibrary;
            view.tokenModules.push_back(std::move(entry));
        }
        return view;
    };
    BackEnds::setModules(std::move(access));
    // Comes last, once all three back ends are in place, so that nothing cached from an earlier
    // machine answers for this one.
    CryptoRegistry::resetCaches();
}

} // namespace orvalen::plugin::crypto::testing
