/*
 * Maps store handles to live stores through one process-wide table guarded by a mutex. A handle is
 * the address of its store, so opening the same object again returns the same handle and raises
 * its count. Each open needs its own close, and the last one removes the entry.
 */
#include "store_registry.h"

#include "api_error.h"

#include <mutex>
#include <unordered_map>

namespace orvalen::plugin::wincrypt::standin {

namespace {

struct OpenStores
{
    std::mutex mutex; // guards stores
    std::unordered_map<HCERTSTORE, std::pair<std::shared_ptr<CertificateStore>, unsigned>> stores;
};

OpenStores &openStores()
{
    static OpenStores instance;
    return instance;
}

} // namespace

HCERTSTORE StoreRegistry::open(const std::shared_ptr<CertificateStore> &store)
{
    auto &open = openStores();
    std::lock_guard<std::mutex> lock(open.mutex);
    // A new handle starts with a count of zero, so the increment below makes it one.
    auto &entry = open.stores[store.get()];
    entry.first = store;
    ++entry.second;
    return store.get();
}

std::shared_ptr<CertificateStore> StoreRegistry::find(HCERTSTORE handle)
{
    auto &open = openStores();
    std::lock_guard<std::mutex> lock(open.mutex);
    const auto found = open.stores.find(handle);
    if (found == open.stores.end()) {
        fail(E_INVALIDARG);
    }
    return found->second.first;
}

void StoreRegistry::close(HCERTSTORE handle)
{
    // Declared before the lock, so it is destroyed after the mutex is released. If this was the
    // last reference, the store's destructor runs outside the lock.
    std::shared_ptr<CertificateStore> last;
    auto &open = openStores();
    std::lock_guard<std::mutex> lock(open.mutex);
    const auto found = open.stores.find(handle);
    if (found == open.stores.end()) {
        fail(E_INVALIDARG);
    }
    if (--found->second.second == 0) {
        last = std::move(found->second.first);
        open.stores.erase(found);
    }
}

} // namespace orvalen::plugin::wincrypt::standin
