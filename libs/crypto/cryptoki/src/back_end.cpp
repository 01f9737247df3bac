/*
 * Connects token devices to the crypto core by filling two tables of callables and storing them in
 * crypto::BackEnds. The first turns requests for providers, devices, stores and signature
 * factories into calls to this library. The second turns a weak session into a view of its token
 * modules, built anew on each call. No session or device is touched at registration; they arrive
 * as arguments when a callable runs.
 */
#include "crypto/cryptoki/back_end.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/cryptoki/container_key.h"
#include "crypto/cryptoki/device_certificate_store.h"
#include "crypto/cryptoki/device_walk.h"
#include "crypto/cryptoki/provider.h"
#include "crypto/cryptoki/signature_factory.h"
#include "session/itoken.h"
#include "session/module.h"
#include "session/session.h"
#include "shared/config.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::cryptoki {

namespace {

/// A token module as the crypto core sees it; the token part stays owned by its module.
crypto::TokenModule tokenModule(module::Module &owner, module::IToken &token)
{
    // The callables below hold the token by reference, so the view must not be used once the
    // module that owns the token is gone.
    crypto::TokenModule view;
    // A module without a configuration is still listed, with an empty type.
    view.type = owner.config() ? owner.config()->type : std::string();
    view.devices = [&token] { return token.devices(); };
    view.findCertificate = [&token](const Device &device, const crypto::ICertificate &certificate) {
        return token.findCertificate(device, certificate);
    };
    view.setCacheMode = [&token](bool enabled, bool reset) { token.setCacheMode(enabled, reset); };
    view.checkLibrary = [&token] { token.checkLibrary(); };
    return view;
}

} // namespace

void registerBackEnd()
{
    crypto::TokenBackEnd backEnd;
    backEnd.provider =
        [](const boost::shared_ptr<Device> &device) -> boost::shared_ptr<crypto::IProvider> {
        return boost::make_shared<Provider>(device);
    };
    backEnd.providers = [](const boost::weak_ptr<Session> &session) {
        // The set orders its elements by pointer, so the order in which providers() returned them
        // is not kept.
        const auto all = providers(session);
        return std::set<boost::shared_ptr<crypto::IProvider>>(all.begin(), all.end());
    };
    backEnd.devices = [](const boost::weak_ptr<Session> &session,
                         const boost::optional<std::string> &name) {
        // No name becomes an empty view, so an absent name and an empty one ask for the same
        // devices.
        const auto found =
            devices(session, name ? boost::string_view(*name) : boost::string_view());
        return std::vector<boost::shared_ptr<Device>>(found.begin(), found.end());
    };
    backEnd.findDevice = [](const boost::weak_ptr<Session> &session, const std::string &name) {
        return findDevice(session, name);
    };
    backEnd.deviceStore = [](const boost::shared_ptr<Device> &device)
        -> boost::shared_ptr<crypto::ICertificateStore> {
        // A device without a token has no store; the caller gets null and not an exception.
        if (!device || !device->token) {
            return nullptr;
        }
        return boost::make_shared<DeviceCertificateStore>(device);
    };
    backEnd.containerHoldsKey =
        [](const Device &device, const std::string &container, crypto::ICertificate &certificate) {
            return containerHoldsKey(device, container, certificate);
        };
    backEnd.signatureFactory =
        [](const boost::shared_ptr<Device> &device,
           const std::string &type) -> std::unique_ptr<crypto::SignatureFactory> {
        return std::make_unique<SignatureFactory>(device, type);
    };
    crypto::BackEnds::setToken(std::move(backEnd));

    // Starts from a copy of the current access, so that members not assigned below keep their
    // values when it is stored again.
    auto access = *crypto::BackEnds::modules();
    access.lock =
        [](const boost::weak_ptr<Session> &session) -> boost::optional<crypto::SessionView> {
        const auto owner = session.lock();
        // An expired session gives none, unlike a live session without tokens, whose view has an
        // empty module list.
        if (!owner) {
            return boost::none;
        }
        crypto::SessionView view;
        view.cacheEnabled = owner->cache().enabled();
        for (auto *module : owner->modules()) {
            if (auto *token = module->token()) {
                view.tokenModules.push_back(tokenModule(*module, *token));
            }
        }
        // The lock on the session ends here, so the caller must keep the session alive while it
        // uses the token callables.
        return view;
    };
    access.tokenCsrCreator = [](const Device &device) -> boost::shared_ptr<crypto::ICsrCreator> {
        return device.token ? const_cast<module::IToken *>(device.token)->csrCreator() : nullptr;
    };
    crypto::BackEnds::setModules(std::move(access));
}

} // namespace orvalen::plugin::cryptoki
