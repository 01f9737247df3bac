#include "crypto/cryptoki/token.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/certificate.h"
#include "crypto/cryptoki/cryptoki_category.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/csr_creator.h"
#include "crypto/cryptoki/device.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/token_session.h"
#include "crypto/cryptoki/token_texts.h"
#include "session/session.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace orvalen::plugin::cryptoki {

namespace {

/// How often the slot-event task asks the library.
constexpr std::chrono::milliseconds pollInterval{250};

} // namespace

/// The token's wrappers that are alive or still finalising: at most one at a time, so that a
/// new wrapper never shares the file's state with one that is about to be finalised.
struct Token::LibraryGate
{
    std::mutex mutex;
    std::condition_variable gone;
    int live = 0; // guarded by mutex
};

namespace {

/// The deleter of the token's library: whoever lets go of it last (the token, or a caller
/// still signing after a reset) finalises it before the wrapper unloads the file, so that no
/// library is unloaded while it is initialised.
struct FinaliseOnRelease
{
    boost::shared_ptr<ICryptoki> made;
    std::shared_ptr<Token::LibraryGate> gate;

    void operator()(ICryptoki *) noexcept
    {
        try {
            made->finalize(nullptr);
        } catch (...) {
            // A library without a function list was never initialised.
        }
        made.reset();
        {
            const std::lock_guard<std::mutex> lock(gate->mutex);
            --gate->live;
        }
        gate->gone.notify_all();
    }
};

} // namespace

Token::Token()
    : gate(std::make_shared<LibraryGate>())
{}

Token::~Token()
{
    shutdown();
}

namespace {

const std::set<std::string> &supportedModels()
{
    static const std::set<std::string> supported{
        "Rutoken ECP", "Rutoken ECP 3.0", "JaCarta GOST 2.0", "ESMARTToken GOST"};
    return supported;
}

/// The listed models as the log names them: "\"A\", \"B\"".
std::string supportedModelsText()
{
    std::string text;
    for (const auto &model : supportedModels()) {
        text += (text.empty() ? "\"" : ", \"") + model + "\"";
    }
    return text;
}

} // namespace

bool Token::isSupportedModel(const std::string &model)
{
    return supportedModels().count(model) != 0;
}

void Token::shutdown()
{
    stopEventDetection();
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    dropLibrary();
    devicesCache = boost::none;
    certificatesCache.clear();
    listingFailure = boost::none;
}

void Token::dropLibrary() const
{
    if (!library) {
        return;
    }
    // A library that another caller still uses (a signing in progress) stays initialised
    // until that caller lets it go; it then finalises it (FinaliseOnRelease).
    released = library;
    library.reset();
}

boost::shared_ptr<ICryptoki> Token::cryptoki() const
{
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!library) {
        // While a caller still holds the dropped library, the file stays loaded and its state
        // is shared: a second wrapper would be finalised under its feet when that caller lets
        // go, so the token takes the held one back.
        library = released.lock();
    }
    if (!library) {
        library = freshLibrary();
    }
    const CK_RV initialized = library->initialize(nullptr);
    if (initialized == CKR_GENERAL_ERROR || initialized == CKR_FUNCTION_FAILED
        || initialized == CKR_TOKEN_NOT_PRESENT) {
        BOOST_LOG_TRIVIAL(warning) << "cryptoki: library not usable now, code: " << initialized;
        dropLibrary();
        return {};
    }
    raiseIfFatal(initialized);
    std::vector<CK_SLOT_ID> present;
    raiseIfFatal(library->slotList(CK_TRUE, present));
    return library;
}

boost::shared_ptr<ICryptoki> Token::freshLibrary() const
{
    boost::shared_ptr<ICryptoki> made;
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // The last holder of the previous wrapper may be finalising it just now.
        gate->gone.wait(lock, [this] { return gate->live == 0; });
        made = createCryptoki();
        ++gate->live;
    }
    ICryptoki *const raw = made.get();
    return boost::shared_ptr<ICryptoki>(raw, FinaliseOnRelease{std::move(made), gate});
}

void Token::syncCacheMode()
{
    const auto owner = session().lock();
    setCacheMode(owner && owner->cache().enabled(), false);
}

void Token::setCacheMode(bool enabled, bool reset)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    cacheEnabled = enabled;
    if (enabled && !reset) {
        return;
    }
    if (enabled) {
        dropLibrary();
    }
    devicesCache = boost::none;
    certificatesCache.clear();
}

DeviceSet Token::devices()
{
    syncCacheMode();
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!cacheEnabled) {
        return installedDevices(nullptr);
    }
    DeviceSet result;
    try {
        // The present tokens are learnt on every listing; those that stay are not read again.
        devicesCache = installedDevices(devicesCache ? &*devicesCache : nullptr);
        result = *devicesCache;
    } catch (const std::runtime_error &error) {
        BOOST_LOG_TRIVIAL(error) << error.what();
    }
    if (result.empty()) {
        devicesCache = boost::none;
    }
    return result;
}

DeviceSet Token::installedDevices(const DeviceSet *known)
{
    // A vendor library that is not installed, offers no functions or fails means no tokens of
    // that vendor: walks over every module go on with the others, whatever the cache switch.
    // Requests that name such a token get the error through `checkLibrary`.
    try {
        boost::optional<LibraryFailure> failedToken;
        DeviceSet listed = devicesImpl(known, failedToken);
        listingFailure = failedToken;
        return listed;
    } catch (const crypto::exception::CryptoException &error) {
        BOOST_LOG_TRIVIAL(warning) << "cryptoki: no tokens listed: " << error.what();
        const auto *detail = boost::get_error_info<crypto::exception::Message_>(error);
        listingFailure = LibraryFailure{
            error.code(), detail ? boost::make_optional(*detail) : boost::optional<std::string>()};
    } catch (const exception::CryptokiException &error) {
        BOOST_LOG_TRIVIAL(warning)
            << "cryptoki: no tokens listed, the library failed: " << error.what();
        listingFailure = LibraryFailure{error.code(), boost::none};
    }
    if (known) {
        forgetCertificates(*known, {});
    }
    return {};
}

void Token::checkLibrary() const
{
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    cryptoki();
    if (!listingFailure) {
        return;
    }
    // The library works again, but the listing that found nothing failed: that failure is
    // why the named token was not found. Raised as a new error, so that the error store
    // holds its text.
    const LibraryFailure failure = *listingFailure;
    if (failure.code.category() == cryptokiCategory()) {
        BOOST_THROW_EXCEPTION(exception::CryptokiException(failure.code.value()));
    }
    crypto::exception::CryptoException error(failure.code);
    if (failure.detail) {
        error << crypto::exception::Message_(*failure.detail);
    }
    BOOST_THROW_EXCEPTION(error);
}

DeviceSet Token::devicesImpl(const DeviceSet *known, boost::optional<LibraryFailure> &failedToken)
{
    DeviceSet result;
    const auto library = cryptoki();
    if (!library) {
        if (known) {
            forgetCertificates(*known, result);
        }
        return result;
    }
    std::vector<CK_SLOT_ID> present;
    raiseIfFatal(library->slotList(CK_TRUE, present));
    for (const CK_SLOT_ID slot : present) {
        if (const auto kept = knownDevice(known, slot)) {
            result.insert(kept);
            continue;
        }
        boost::shared_ptr<Device> device;
        try {
            device = makeDevice(this, slot);
        } catch (const exception::CryptokiException &error) {
            // A token that fails while it is listed leaves the listing; the others stay. A
            // request that names it gets the error through `checkLibrary`.
            BOOST_LOG_TRIVIAL(warning) << "cryptoki: the token in slot " << slot
                                       << " is left out of the listing: " << error.what();
            failedToken = LibraryFailure{error.code(), boost::none};
            continue;
        }
        if (isSupportedModel(device->model)) {
            result.insert(std::move(device));
        } else {
            // Said each time, so that a reader who finds no token in the answer finds why.
            BOOST_LOG_TRIVIAL(warning)
                << "cryptoki: the token in slot " << slot << " (model \"" << device->model
                << "\", serial \"" << device->serial
                << "\") is left out of the listing: its model is none of the models listed ("
                << supportedModelsText() << ")";
        }
    }
    if (known) {
        forgetCertificates(*known, result);
    }
    return result;
}

boost::shared_ptr<Device> Token::knownDevice(const DeviceSet *known, unsigned long slot)
{
    if (known) {
        for (const auto &device : *known) {
            if (device->slot == slot) {
                return device;
            }
        }
    }
    return {};
}

void Token::forgetCertificates(const DeviceSet &before, const DeviceSet &now)
{
    for (const auto &gone : before) {
        if (now.count(gone) != 0) {
            continue;
        }
        const bool idStays = std::any_of(
            now.begin(), now.end(), [&](const auto &device) { return device->id == gone->id; });
        if (!idStays) {
            certificatesCache.erase(gone->id);
        }
    }
}

std::set<std::string> Token::containers(const Device &device)
{
    std::set<std::string> result;
    const auto library = cryptoki();
    if (!library) {
        return result;
    }
    const TokenSession session(library, device.slot);
    CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
    for (const CK_OBJECT_HANDLE object :
         session.find({{CKA_CLASS, &publicKey, sizeof publicKey}})) {
        result.insert(containerName(session.attribute(object, CKA_ID)));
    }
    return result;
}

std::set<boost::shared_ptr<crypto::ICertificate>> Token::certificates(const Device &device)
{
    syncCacheMode();
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!cacheEnabled) {
        return certificatesImpl(device);
    }
    auto entry = certificatesCache.find(device.id);
    if (entry == certificatesCache.end()) {
        entry = certificatesCache.emplace(device.id, certificatesImpl(device)).first;
    }
    Certificates result = entry->second;
    if (result.empty()) {
        certificatesCache.erase(entry);
    }
    return result;
}

Token::Certificates Token::certificatesImpl(const Device &device)
{
    Certificates result;
    const auto library = cryptoki();
    if (!library) {
        return result;
    }
    const TokenSession session(library, device.slot);
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    const auto objects = session.find({{CKA_CLASS, &certificate, sizeof certificate}});
    if (objects.empty()) {
        return result;
    }
    const auto holder = boost::make_shared<Device>(device);
    for (const CK_OBJECT_HANDLE object : objects) {
        const std::string value = session.attribute(object, CKA_VALUE);
        if (value.empty()) {
            continue;
        }
        try {
            result.insert(boost::make_shared<Certificate>(holder, value));
        } catch (const std::exception &error) {
            // One damaged object must not hide the token's other certificates.
            BOOST_LOG_TRIVIAL(warning) << "cryptoki: skipping a certificate object of " << device.id
                                       << " that does not parse: " << error.what();
        }
    }
    return result;
}

boost::shared_ptr<crypto::ICsrCreator> Token::csrCreator()
{
    return boost::make_shared<CsrCreator>();
}

void Token::startEventDetection(const std::string &moduleName)
{
    stopEventDetection();
    {
        const std::lock_guard<std::mutex> lock(eventMutex);
        stopRequested = false;
    }
    eventTask = std::thread([this, prefix = "plugin." + moduleName] { watchSlots(prefix); });
}

void Token::stopEventDetection()
{
    {
        const std::lock_guard<std::mutex> lock(eventMutex);
        stopRequested = true;
    }
    eventWake.notify_all();
    if (eventTask.joinable()) {
        eventTask.join();
    }
}

void Token::watchSlots(const std::string &prefix)
{
    BOOST_LOG_TRIVIAL(info) << prefix << " detect event start";
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(eventMutex);
            if (eventWake.wait_for(lock, pollInterval, [this] { return stopRequested; })) {
                return;
            }
        }
        try {
            CK_SLOT_ID slot = 0;
            CK_RV rv = CKR_NO_EVENT;
            if (const auto library = cryptoki()) {
                rv = library->waitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
            }
            if (rv == CKR_NO_EVENT) {
                continue;
            }
            if (rv != CKR_OK) {
                BOOST_LOG_TRIVIAL(warning) << prefix << " detect event failed, code: " << rv;
                continue;
            }
            BOOST_LOG_TRIVIAL(info) << prefix << " detect event in slot: " << slot;
            if (const auto owner = session().lock()) {
                setCacheMode(owner->cache().enabled(), true);
            }
        } catch (const std::exception &error) {
            BOOST_LOG_TRIVIAL(warning)
                << prefix << " detect event failed, reason: " << error.what();
        } catch (...) {
            BOOST_LOG_TRIVIAL(warning) << prefix << " detect event failed, unknown reason";
        }
    }
}

} // namespace orvalen::plugin::cryptoki
