#pragma once

#include "crypto/crypto_core/device.h"
#include "session/itoken.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace orvalen::plugin::cryptoki {

/// The token part of every token module: loads the module's vendor library on first use,
/// lists the present tokens of supported models with their containers and certificates, and
/// keeps the token and certificate lists while the session's cache switch is on.
///
/// One mutex guards the caches, the cache mode and the library: a caller that comes while
/// another fills a list waits for it and gets the full list. It is never held across a
/// dialog. The module class supplies `session` and `createCryptoki`, and must call
/// `shutdown()` in its destructor (the slot-event task calls into it).
class Token : public module::IToken
{
public:
    Token();
    ~Token() override;
    Token(const Token &) = delete;
    Token &operator=(const Token &) = delete;

    /// The models the token modules list, compared exactly.
    static bool isSupportedModel(const std::string &model);

    /// Polls the library for slot events on a task of its own; an event drops the lists.
    /// A running task is stopped first.
    void startEventDetection(const std::string &moduleName) override;
    void setCacheMode(bool enabled, bool reset) override;
    /// The library, created on first use and initialised on every call; null after an
    /// initialisation that reports a general failure or no token (the next call makes a new
    /// wrapper, or takes back the old one while a caller still holds it). Raises
    /// `CryptoException` 30042 when the library cannot be made, 30043 when it offers no
    /// functions, and `CryptokiException` for other fatal results. The last holder of a
    /// library finalises it before it is unloaded.
    boost::shared_ptr<ICryptoki> cryptoki() const override;
    /// The library's error now (as `cryptoki()`), else the error that kept the last listing
    /// from listing any token or left a token out, raised afresh; nothing when the library
    /// works and the last listing listed every present token.
    void checkLibrary() const override;
    /// No tokens, logged, when the vendor library is missing (30042), offers no functions
    /// (30043) or fails (a fatal result of its initialisation or slot list), whatever the
    /// cache switch; the error is kept for `checkLibrary`. A token whose query fails is left
    /// out, logged, and its error kept the same way; the others are listed. With the cache on
    /// the present tokens are learnt from the slot list on every call: a token that stays is
    /// not read again, one that is gone is dropped with its certificates, a new one is read;
    /// any other failed enumeration is logged and gives an empty list; with the cache off it
    /// reaches the caller. An empty list is never kept.
    DeviceSet devices() override;
    /// The `CKA_ID` of every public key; ids that are not UTF-8 text are shown in hex.
    std::set<std::string> containers(const Device &device) override;
    std::set<boost::shared_ptr<crypto::ICertificate>> certificates(const Device &device) override;

    /// Writes the certificate as a token object beside the key of `container` (a name as the
    /// listing shows it, hex standing for a binary id; empty: no `CKA_ID`; the token's own
    /// id: the token as a whole) after the PIN; false without a usable library. 30005,
    /// before any PIN, when the named container holds no public key of the certificate;
    /// 30017 when no PIN is accepted; any failure of the token's calls raises
    /// `CryptokiException`. Success drops the lists and the library.
    bool addCertificate(const Device &device,
                        const crypto::ICertificate &certificate,
                        std::wstring_view container) override;
    /// Removes every certificate object holding the certificate (same issuer and serial)
    /// after the PIN; 30019 before any PIN when there is none. As `addCertificate` otherwise.
    bool deleteCertificate(const Device &device, const crypto::ICertificate &certificate) override;
    /// The token's own copy of the certificate; null when the token holds none or its key on
    /// the token is an RSA key. No login.
    boost::shared_ptr<crypto::ICertificate>
    findCertificate(const Device &device, const crypto::ICertificate &certificate) override;
    /// The container of the certificate's key: the certificate object's `CKA_ID` when a
    /// public key carries it, else the id of the public key whose value equals the
    /// certificate's. Binary ids come as the listing shows them. No login.
    boost::optional<std::wstring> findContainer(const Device &device,
                                                const crypto::ICertificate &certificate,
                                                unsigned long *keyType) override;
    /// A fresh creator of certificate requests with keys made on the token.
    boost::shared_ptr<crypto::ICsrCreator> csrCreator() override;

    /// Counts the token's library wrappers that are alive or still finalising.
    struct LibraryGate;

protected:
    /// Stops the slot-event task and finalises the library. Safe to call more than once.
    void shutdown();

private:
    using Certificates = std::set<boost::shared_ptr<crypto::ICertificate>>;

    void syncCacheMode();
    struct LibraryFailure;

    /// `devicesImpl`, empty when the library is missing, unusable or fails (logged and kept
    /// in `listingFailure`). Lock held.
    DeviceSet installedDevices(const DeviceSet *known);
    /// The present tokens of supported models; those of `known` whose slots are still present
    /// are taken as they are, the certificates of the others are forgotten. The error of a
    /// token left out goes to `failedToken`. Lock held.
    DeviceSet devicesImpl(const DeviceSet *known, boost::optional<LibraryFailure> &failedToken);
    static boost::shared_ptr<Device> knownDevice(const DeviceSet *known, unsigned long slot);
    /// Drops the kept certificates of the tokens of `before` that `now` no longer holds. Lock
    /// held.
    void forgetCertificates(const DeviceSet &before, const DeviceSet &now);
    Certificates certificatesImpl(const Device &device);
    bool addCertificateImpl(const Device &device,
                            const crypto::ICertificate &certificate,
                            const std::string &container);
    bool deleteCertificateImpl(const Device &device, const crypto::ICertificate &certificate);
    void stopEventDetection();
    /// Lets go of the library; the last of its holders finalises it. Lock held.
    void dropLibrary() const;
    /// A new wrapper from `createCryptoki`, once the previous one is gone; its last holder
    /// finalises it. Lock held.
    boost::shared_ptr<ICryptoki> freshLibrary() const;
    void watchSlots(const std::string &prefix);

    mutable std::recursive_mutex mutex;
    boost::optional<DeviceSet> devicesCache;               // guarded by mutex
    std::map<std::string, Certificates> certificatesCache; // guarded by mutex
    bool cacheEnabled = true;                              // guarded by mutex
    mutable boost::shared_ptr<ICryptoki> library;          // guarded by mutex
    /// The last dropped library, while callers still hold it.
    mutable boost::weak_ptr<ICryptoki> released; // guarded by mutex

    /// The library's error that kept the last listing empty, or that of a token it left out:
    /// its code and detail text, so that each request naming this vendor gets an error of its
    /// own.
    struct LibraryFailure
    {
        std::error_code code;
        boost::optional<std::string> detail;
    };

    boost::optional<LibraryFailure> listingFailure; // guarded by mutex

    const std::shared_ptr<LibraryGate> gate;

    std::mutex eventMutex;             // guards stopRequested
    std::condition_variable eventWake; // wakes the task to stop
    bool stopRequested = false;
    std::thread eventTask;
};

} // namespace orvalen::plugin::cryptoki
