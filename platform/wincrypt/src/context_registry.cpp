/*
 * Keeps one process-wide table from context address to the block behind it, so a caller's pointer
 * is looked up by value before anything it points to is read. Handing out adds an external
 * reference, releasing drops one, and the entry goes with the last. The table's mutex also covers
 * the count changes made here.
 */
#include "context_registry.h"

#include "api_error.h"

#include <mutex>
#include <unordered_map>

namespace orvalen::plugin::wincrypt::standin {

namespace {

struct Registry
{
    std::mutex mutex; // guards blocks
    std::unordered_map<const CERT_CONTEXT *, std::shared_ptr<CertificateBlock>> blocks;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

PCCERT_CONTEXT ContextRegistry::hand(const std::shared_ptr<CertificateBlock> &block)
{
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    block->addExternalReference();
    r.blocks[block->context()] = block;
    return block->context();
}

std::shared_ptr<CertificateBlock> ContextRegistry::find(PCCERT_CONTEXT context)
{
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.blocks.find(context);
    if (found == r.blocks.end()) {
        fail(E_INVALIDARG);
    }
    return found->second;
}

void ContextRegistry::release(PCCERT_CONTEXT context)
{
    // Outlives the lock below, so a block whose final owner this is gets destroyed after the mutex
    // is free.
    std::shared_ptr<CertificateBlock> last;
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.blocks.find(context);
    if (found == r.blocks.end()) {
        fail(E_INVALIDARG);
    }
    if (found->second->dropExternalReference()) {
        last = std::move(found->second);
        r.blocks.erase(found);
    }
}

} // namespace orvalen::plugin::wincrypt::standin
