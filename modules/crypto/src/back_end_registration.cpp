#include "back_end_registration.h"

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/cryptoki/device_walk.h"
#include "crypto/wincrypt/back_end.h"
#include "crypto/wincrypt_xml/register_xml_signatures.h"
#include "session/itoken.h"
#include "session/module.h"
#include "session/session.h"
#include "shared/config.h"

#include <mutex>

namespace orvalen::plugin::module {

crypto::SessionView sessionView(bool cacheEnabled, const std::vector<Module *> &modules)
{
    crypto::SessionView view;
    view.cacheEnabled = cacheEnabled;
    for (Module *module : modules) {
        IToken *token = module ? module->token() : nullptr;
        if (token == nullptr) {
            continue;
        }
        crypto::TokenModule entry;
        entry.type = module->config() ? module->config()->type : std::string();
        entry.devices = [token] { return token->devices(); };
        entry.findCertificate = [token](const cryptoki::Device &device,
                                        const crypto::ICertificate &certificate) {
            return token->findCertificate(device, certificate);
        };
        entry.setCacheMode = [token](bool enabled, bool reset) {
            token->setCacheMode(enabled, reset);
        };
        view.tokenModules.push_back(std::move(entry));
    }
    return view;
}

void registerBackEnds()
{
    static std::once_flag once;
    std::call_once(once, [] {
        wincrypt::registerBackEnd();
        wincrypt::registerXmlSignatures();

        crypto::ModuleAccess access;
        access.lock =
            [](const boost::weak_ptr<Session> &reference) -> boost::optional<crypto::SessionView> {
            const boost::shared_ptr<Session> session = reference.lock();
            if (!session) {
                return boost::none;
            }
            return sessionView(session->cache().enabled(), session->modules());
        };
        crypto::BackEnds::setModules(std::move(access));

        // The token objects come with the token back end; until then the walk alone.
        crypto::TokenBackEnd token;
        token.devices = [](const boost::weak_ptr<Session> &session,
                           const boost::optional<std::string> &name) {
            const auto found = cryptoki::devices(session, name ? *name : std::string());
            return std::vector<boost::shared_ptr<cryptoki::Device>>(found.begin(), found.end());
        };
        token.findDevice = [](const boost::weak_ptr<Session> &session, const std::string &name) {
            return cryptoki::findDevice(session, name);
        };
        crypto::BackEnds::setToken(std::move(token));
    });
}

} // namespace orvalen::plugin::module
