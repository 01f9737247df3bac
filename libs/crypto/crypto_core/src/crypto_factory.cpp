/*
 * Creates providers, certificates, stores, keys and request creators by handing the work to
 * whichever back-end function is registered. A Params object records how the thing is described
 * (by name, by device, by provider and so on) in one of its variants, and the matching create()
 * asks which variant it holds and picks the route. A missing variant, input or back-end function
 * gives null rather than an exception, so callers must test each result. Errors thrown by a back
 * end are not caught here.
 */
#include "crypto/crypto_core/crypto_factory.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/csr_creator_params.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/public_key.h"
#include "shared/encoding.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::crypto {

using ProviderParams = CryptoFactory::Params<IProvider>;
using CertificateParams = CryptoFactory::Params<ICertificate>;
using StoreParams = CryptoFactory::Params<ICertificateStore>;
using PublicKeyParams = CryptoFactory::Params<IPublicKey>;

// Variant A describes a CSP by name. The type may be left open, and then create() has to search
// the installed providers instead of asking for one directly.
ProviderParams::Params(boost::wstring_view name,
                       const boost::optional<int> &type,
                       const boost::optional<std::wstring> &container)
{
    auto impl = boost::make_shared<ImplA>();
    // The view is copied into a string of its own, so the Params may outlive the caller's buffer.
    impl->name.assign(name.data(), name.size());
    impl->type = type;
    impl->container = container;
    impl_ = std::move(impl);
}

ProviderParams::Params(boost::wstring_view name,
                       int type,
                       const boost::optional<std::wstring> &container)
    : Params(name, boost::optional<int>(type), container)
{}

// Variant B describes a token provider; its device alone identifies it.
ProviderParams::Params(const boost::shared_ptr<cryptoki::Device> &device)
{
    auto impl = boost::make_shared<ImplB>();
    impl->device = device;
    impl_ = std::move(impl);
}

CertificateParams::Params(const boost::optional<ICertificate::Format> &format,
                          boost::string_view data)
{
    auto impl = boost::make_shared<ImplA>();
    impl->data.assign(data.data(), data.size());
    impl->format = format;
    impl_ = std::move(impl);
}

StoreParams::Params(boost::string_view name, int type)
{
    auto impl = boost::make_shared<ImplA>();
    impl->name.assign(name.data(), name.size());
    impl->type = type;
    impl_ = std::move(impl);
}

StoreParams::Params(const boost::shared_ptr<cryptoki::Device> &device)
{
    auto impl = boost::make_shared<ImplB>();
    impl->device = device;
    impl_ = std::move(impl);
}

// The third way to name a store: through the provider it belongs to. The variants A, B and C of
// each Params are separate types, so B here is unrelated to B of a public key.
StoreParams::Params(const boost::shared_ptr<IProvider> &provider)
{
    auto impl = boost::make_shared<ImplC>();
    impl->provider = provider;
    impl_ = std::move(impl);
}

PublicKeyParams::Params(const boost::shared_ptr<ICertificate> &certificate)
{
    auto impl = boost::make_shared<ImplA>();
    impl->certificate = certificate;
    impl_ = std::move(impl);
}

PublicKeyParams::Params(std::string value, std::string algorithm, std::string parameters)
{
    auto impl = boost::make_shared<ImplB>();
    impl->value = std::move(value);
    impl->algorithm = std::move(algorithm);
    impl->parameters = std::move(parameters);
    impl_ = std::move(impl);
}

namespace {

// Has no state of its own. Each call takes a fresh snapshot of the back ends, so a set registered
// later is used from the next call on.
class CryptoFactoryImpl final : public CryptoFactory::Impl
{
public:
    boost::shared_ptr<IProvider> create(const ProviderParams &params) override
    {
        const auto &impl = params.impl();
        if (!impl) {
            return nullptr;
        }
        if (const auto *a = impl->asImplA()) {
            const auto backEnd = BackEnds::cryptoApi();
            // With a type the back end gets type, name and container as they are, and no search
            // takes place.
            if (a->type) {
                return backEnd->provider ? backEnd->provider(*a->type, a->name, a->container)
                                         : nullptr;
            }
            // An empty name would match the first installed provider, since it is contained in
            // every name.
            if (a->name.empty() || !backEnd->installedProviders) {
                return nullptr;
            }
            for (const auto &installed : backEnd->installedProviders({})) {
                // The match ignores case and accepts either name as part of the other, so the
                // first fit in the back end's order wins. The container in the variant plays no
                // part on this route.
                if (isProviderNamed(a->name, installed)) {
                    return installed;
                }
            }
            return nullptr;
        }
        if (const auto *b = impl->asImplB()) {
            const auto backEnd = BackEnds::token();
            return b->device && backEnd->provider ? backEnd->provider(b->device) : nullptr;
        }
        return nullptr;
    }

    boost::shared_ptr<ICertificate> create(const CertificateParams &params) override
    {
        const auto &impl = params.impl();
        const auto *a = impl ? impl->asImplA() : nullptr;
        // Empty data is refused only when the format is open too; with an explicit format even
        // empty data goes to the back end.
        if (!a || (!a->format && a->data.empty())) {
            return nullptr;
        }
        const auto backEnd = BackEnds::cryptoApi();
        return backEnd->certificate ? backEnd->certificate(a->data, a->format) : nullptr;
    }

    boost::shared_ptr<ICertificateStore> create(const StoreParams &params) override
    {
        const auto &impl = params.impl();
        if (!impl) {
            return nullptr;
        }
        if (const auto *a = impl->asImplA()) {
            const auto backEnd = BackEnds::cryptoApi();
            return backEnd->registryStore ? backEnd->registryStore(a->name, a->type) : nullptr;
        }
        if (const auto *b = impl->asImplB()) {
            const auto backEnd = BackEnds::token();
            return b->device && backEnd->deviceStore ? backEnd->deviceStore(b->device) : nullptr;
        }
        if (const auto *c = impl->asImplC()) {
            const auto backEnd = BackEnds::cryptoApi();
            return c->provider && backEnd->providerStore ? backEnd->providerStore(c->provider)
                                                         : nullptr;
        }
        return nullptr;
    }

    boost::shared_ptr<IPublicKey> create(const PublicKeyParams &params) override
    {
        const auto &impl = params.impl();
        if (!impl) {
            return nullptr;
        }
        if (const auto *a = impl->asImplA()) {
            return a->certificate ? a->certificate->publicKey() : nullptr;
        }
        if (const auto *b = impl->asImplB()) {
            // A key given by its parts needs no back end: it is just a holder of the three texts.
            return boost::make_shared<PublicKey>(b->value, b->algorithm, b->parameters);
        }
        return nullptr;
    }

    boost::shared_ptr<IPrivateKey>
    create(const boost::shared_ptr<ICertificate> &certificate) override
    {
        if (!certificate) {
            return nullptr;
        }
        const auto backEnd = BackEnds::cryptoApi();
        return backEnd->privateKey ? backEnd->privateKey(certificate) : nullptr;
    }

    boost::shared_ptr<ICsrCreator> create(const CsrCreatorParams &params) override
    {
        if (!params.provider) {
            return nullptr;
        }
        const auto device = params.provider->device();
        // A provider without a device is a CSP and uses the CryptoAPI creator; one with a device
        // needs the creator of its token module.
        if (!device) {
            const auto backEnd = BackEnds::cryptoApi();
            return backEnd->csrCreator ? backEnd->csrCreator() : nullptr;
        }
        const auto access = BackEnds::modules();
        return access->tokenCsrCreator ? access->tokenCsrCreator(*device) : nullptr;
    }
};

} // namespace

boost::shared_ptr<CryptoFactory::Impl> CryptoFactory::instance()
{
    static const boost::shared_ptr<Impl> impl = boost::make_shared<CryptoFactoryImpl>();
    return impl;
}

boost::shared_ptr<IProvider> CryptoFactory::create(const Params<IProvider> &params)
{
    return instance()->create(params);
}

boost::shared_ptr<IProvider> CryptoFactory::providerByName(const boost::weak_ptr<Session> &session,
                                                           const std::string &name)
{
    // The known-provider table decides first whether the name means a CSP or a token; a name it
    // does not know ends here, even if such a provider is installed.
    const auto info = CryptoRegistry::providerInfo(name);
    if (!info) {
        return nullptr;
    }
    // Passing the table's type along takes the direct route in create(), without a search through
    // the installed providers.
    if (info->hardware == 0) {
        // The table's own name of the CSP: the caller's text may be only part of it.
        return create(Params<IProvider>(info->name, info->type, boost::none));
    }
    const auto token = BackEnds::token();
    // This first search only tells whether there is a device at all, so that the cache mode of the
    // modules is left alone when there is none.
    if (!token->findDevice || !token->findDevice(session, name)) {
        return nullptr;
    }
    if (const auto view = BackEnds::lockSession(session)) {
        for (const auto &module : view->tokenModules) {
            if (module.setCacheMode) {
                module.setCacheMode(view->cacheEnabled, true);
            }
        }
    }
    // Searched again after the cache mode was set, and this result is the one used. The device may
    // have gone in between, hence the second null test.
    const auto device = token->findDevice(session, name);
    return device ? create(Params<IProvider>(device)) : nullptr;
}

} // namespace orvalen::plugin::crypto
