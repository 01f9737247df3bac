#pragma once

#include "certificate_block.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// A certificate store: a list of certificate blocks, in memory or backed by a folder
/// stores/<folded name>/ under the root, one "<thumbprint>.cer" with its "<thumbprint>.prop"
/// per certificate. A system store's folder is read whole when the store is first listed or
/// changed, and written through on every change; a certificate looked up by its thumbprint
/// before that is read from its own file alone. Other processes see a change when they next
/// read the store.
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
    std::shared_ptr<CertificateBlock> next(const CertificateBlock *previous, Match &&match)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loadOnce();
        auto it = elements_.begin();
        if (previous != nullptr) {
            // A walk asks for the element after the one it was last given: found at once.
            if (lastGiven_ < elements_.size() && elements_[lastGiven_].get() == previous) {
                it = elements_.begin() + static_cast<std::ptrdiff_t>(lastGiven_);
            } else {
                it = std::find_if(elements_.begin(), elements_.end(), [&](const auto &element) {
                    return element.get() == previous;
                });
            }
            if (it != elements_.end()) {
                ++it;
            }
        }
        for (; it != elements_.end(); ++it) {
            if (match(**it)) {
                lastGiven_ = static_cast<std::size_t>(it - elements_.begin());
                return *it;
            }
        }
        return nullptr;
    }

    /// The first element whose SHA-1 is `thumbprint`, or null. Before the store's folder has
    /// been read whole, only the certificate's own file "<thumbprint>.cer" is read.
    std::shared_ptr<CertificateBlock> findByThumbprint(const std::string &thumbprint);

    /// Adds a copy of a certificate with its properties, as the disposition says; answers
    /// the store's element.
    std::shared_ptr<CertificateBlock> add(const CertificateBlock &certificate, DWORD disposition);

    /// Removes one element; CRYPT_E_NOT_FOUND when it is not in the store.
    void remove(const CertificateBlock &element);

    /// Writes an element's properties after they changed.
    void propertiesChanged(const CertificateBlock &element);

private:
    CertificateStore() = default;

    /// Reads the folder whole once (the caller holds the mutex); the elements already read
    /// one by one stay the same objects.
    void loadOnce();

    /// The held element of a SHA-1, read from its own file when the folder has not been
    /// read whole; end() when there is none (the caller holds the mutex).
    std::vector<std::shared_ptr<CertificateBlock>>::iterator held(const std::string &thumbprint);

    /// One certificate file with its properties, or null when it is gone or cannot be read
    /// (logged); no descriptor left raises.
    std::shared_ptr<CertificateBlock> readElement(const boost::filesystem::path &file);

    void persist(const CertificateBlock &element) const;

    mutable std::mutex mutex_; // guards elements_
    std::vector<std::shared_ptr<CertificateBlock>> elements_;
    boost::filesystem::path folder_; ///< empty for a memory store
    bool readOnly_ = false;
    bool loaded_ = true;        ///< false while a system store's folder has not been read whole
    std::size_t lastGiven_ = 0; ///< position of the element `next` answered last
};

} // namespace orvalen::plugin::wincrypt::standin
