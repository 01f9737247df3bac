#pragma once

#include "certificate_block.h"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// A certificate store: a list of certificate blocks, in memory or backed by a folder
/// stores/<folded name>/ under the root, one "<thumbprint>.cer" with its "<thumbprint>.prop"
/// per certificate. A system store is read when it is opened and written through on every
/// change; other processes see the change when they open the store.
class CertificateStore final : public std::enable_shared_from_this<CertificateStore>
{
public:
    static std::shared_ptr<CertificateStore> memory();

    /// A memory store holding the certificates of a cryptographic message (DER each, in the
    /// message's order); the message functions hand them over through the source below.
    static std::shared_ptr<CertificateStore> ofMessage(HCRYPTMSG message);

    /// What a message store reads: the DER certificates that a message handle carries, or
    /// ApiError for a handle that is not a message. Registered by the message functions;
    /// without them no handle is a message (E_INVALIDARG).
    using MessageCertificates = std::vector<std::string> (*)(HCRYPTMSG message);

    static void setMessageSource(MessageCertificates source);

    /// The current user's system store of that name (compared without regard to case);
    /// ERROR_INVALID_NAME for a name that cannot be a folder name.
    static std::shared_ptr<CertificateStore>
    system(const std::string &utf8Name, bool openExisting, bool readOnly);

    CertificateStore(const CertificateStore &) = delete;
    CertificateStore &operator=(const CertificateStore &) = delete;

    /// The elements after `previous` (null: from the first) for which `match` holds.
    template <class Match>
    std::shared_ptr<CertificateBlock> next(const CertificateBlock *previous, Match &&match) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = elements_.begin();
        if (previous != nullptr) {
            it = std::find_if(elements_.begin(), elements_.end(), [&](const auto &element) {
                return element.get() == previous;
            });
            if (it != elements_.end()) {
                ++it;
            }
        }
        for (; it != elements_.end(); ++it) {
            if (match(**it)) {
                return *it;
            }
        }
        return nullptr;
    }

    /// Adds a copy of a certificate with its properties, as the disposition says; answers
    /// the store's element.
    std::shared_ptr<CertificateBlock> add(const CertificateBlock &certificate, DWORD disposition);

    /// Removes one element; CRYPT_E_NOT_FOUND when it is not in the store.
    void remove(const CertificateBlock &element);

    /// Writes an element's properties after they changed.
    void propertiesChanged(const CertificateBlock &element);

private:
    CertificateStore() = default;

    void load();

    void persist(const CertificateBlock &element) const;

    mutable std::mutex mutex_; // guards elements_
    std::vector<std::shared_ptr<CertificateBlock>> elements_;
    boost::filesystem::path folder_; ///< empty for a memory store
    bool readOnly_ = false;
};

} // namespace orvalen::plugin::wincrypt::standin
