/*
 * Presents a token device as a crypto provider and lists such providers for a session. The free
 * function `providers` wraps each listed device in a `Provider`, whose name is the device id.
 * Descriptive data is looked up in the registry by that name on each call, while containers,
 * certificates and mechanisms are asked of the token. Without a device or token those three come
 * back as empty sets.
 */
#include "crypto/cryptoki/provider.h"

#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/device_walk.h"
#include "crypto/cryptoki/hash.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/token_session.h"
#include "session/itoken.h"
#include "shared/encoding.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include <cstdlib>
#include <ios>
#include <vector>

namespace orvalen::plugin::cryptoki {

namespace {

// The device points to a const token, but the listing methods called on it are not const. The
// result is null without a device, so callers test it first.
module::IToken *tokenOf(const boost::shared_ptr<Device> &device)
{
    return device ? const_cast<module::IToken *>(device->token) : nullptr;
}

/// The major number of a "major.minor" version text; 0 when there is none.
unsigned long majorVersion(const std::string &version)
{
    // Parsing stops at the first character that is not a digit: "3.1" gives 3, and a text without
    // a leading number gives 0.
    return std::strtoul(version.c_str(), nullptr, 10);
}

} // namespace

// Mechanisms that have no row here are left out of `algorithms`.
const std::map<CK_MECHANISM_TYPE, std::string> &mechanismAlgorithms()
{
    static const std::map<CK_MECHANISM_TYPE, std::string> table{
        {0x250, "sha256"},
        {0x1201, "1.2.643.2.2.3"},
        {0x1210, "1.2.643.2.2.9"},
        {0xD4321006, "1.2.643.7.1.1.3.3"},
        {0xD4321012, "1.2.643.7.1.1.2.2"},
        {0xD4321013, "1.2.643.7.1.1.2.3"},
    };
    return table;
}

// `name_` has to be set before the body runs, because `info` uses it as the registry key. Without
// a registry entry `type_` keeps its initial value.
Provider::Provider(const boost::shared_ptr<Device> &device)
    : device_(device)
    , name_(device ? utf8ToWide(device->id) : std::wstring())
{
    if (const auto found = info()) {
        type_ = found->type;
    }
}

Provider::~Provider() = default;

boost::shared_ptr<crypto::IProvider::Info> Provider::info() const
{
    return crypto::CryptoRegistry::providerInfo(wideToUtf8(name_));
}

boost::optional<std::string> Provider::description() const
{
    const auto found = info();
    if (!found) {
        return boost::none;
    }
    // One registry entry covers several firmware generations, so the version decides: "2.9" keeps
    // the registry's name and "3.0" gets the fixed one. An empty version keeps the registry's name
    // too.
    if (found->vendor == 0 && device_ && !device_->firmwareVersion.empty()
        && majorVersion(device_->firmwareVersion) > 2) {
        return std::string("Рутокен ЭЦП 3.0");
    }
    return found->displayName;
}

boost::optional<std::string> Provider::family() const
{
    const auto found = info();
    return found ? boost::optional<std::string>(found->family) : boost::none;
}

std::set<boost::shared_ptr<crypto::IProvider>>
Provider::providers(const boost::weak_ptr<Session> &session) const
{
    // The qualifier is needed: inside the class, plain `providers` would find this method and not
    // the free function.
    const auto all = cryptoki::providers(session);
    return {all.begin(), all.end()};
}

std::set<std::wstring> Provider::containers() const
{
    std::set<std::wstring> result;
    if (auto *token = tokenOf(device_)) {
        for (const auto &name : token->containers(*device_)) {
            result.insert(utf8ToWide(name));
        }
    }
    return result;
}

// Translates the slot's mechanisms into algorithm names. No usable library, no mechanisms or a
// failure that is not fatal gives an empty set; a fatal one throws.
std::set<std::string> Provider::algorithms() const
{
    std::set<std::string> result;
    auto *token = tokenOf(device_);
    const auto library = token ? token->cryptoki() : nullptr;
    if (!library) {
        return result;
    }
    CK_ULONG count = 0;
    raiseIfFatal(library->getMechanismList(device_->slot, nullptr, &count));
    if (count == 0) {
        return result;
    }
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    const CK_RV listed = library->getMechanismList(device_->slot, mechanisms.data(), &count);
    raiseIfFatal(listed);
    // After a failed call the buffer need not hold mechanisms, so its entries are not looked up.
    if (listed != CKR_OK) {
        return result;
    }
    // The second call may report fewer entries than the first; the surplus zeros must not be taken
    // for mechanisms.
    mechanisms.resize(std::min<CK_ULONG>(count, mechanisms.size()));
    const auto &known = mechanismAlgorithms();
    for (const CK_MECHANISM_TYPE mechanism : mechanisms) {
        BOOST_LOG_TRIVIAL(info) << "cryptoki: receive algorithm: " << std::hex << mechanism;
        const auto found = known.find(mechanism);
        if (found != known.end()) {
            result.insert(found->second);
        }
    }
    return result;
}

std::set<boost::shared_ptr<crypto::ICertificate>> Provider::certificates() const
{
    auto *token = tokenOf(device_);
    return token ? token->certificates(*device_)
                 : std::set<boost::shared_ptr<crypto::ICertificate>>();
}

// Only stores the arguments. The token is first used in `Hash::create`, so an unsupported
// algorithm is reported there.
boost::shared_ptr<crypto::IHash>
Provider::hash(const boost::shared_ptr<crypto::ICertificate> &certificate,
               boost::string_view algorithm) const
{
    return boost::make_shared<Hash>(device_, certificate, algorithm);
}

// Always gives a text; without a device both version numbers in it are empty.
boost::optional<std::wstring> Provider::version() const
{
    const std::string hardware = device_ ? device_->hardwareVersion : std::string();
    const std::string firmware = device_ ? device_->firmwareVersion : std::string();
    return L"hardware version: " + utf8ToWide(hardware) + L" firmware version: "
           + utf8ToWide(firmware);
}

crypto::ProviderSet providers(const boost::weak_ptr<Session> &session)
{
    crypto::ProviderSet result;
    for (const auto &device : devices(session, {})) {
        auto provider = boost::make_shared<Provider>(device);
        // Logged before the insertion, since the move leaves `provider` null.
        BOOST_LOG_TRIVIAL(info) << "cryptoki: found provider: " << wideToUtf8(provider->name())
                                << ", type: " << provider->type();
        result.insert(std::move(provider));
    }
    return result;
}

} // namespace orvalen::plugin::cryptoki
