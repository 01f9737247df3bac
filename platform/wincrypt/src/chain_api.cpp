// Certificate chains built from local data.

#include "api_error.h"
#include "certificate_chain.h"

#include <ctime>
#include <mutex>
#include <unordered_map>

using namespace orvalen::plugin::wincrypt::standin;

namespace {

/// The chains handed out, by their context's address.
std::mutex chainsMutex; // guards chains
std::unordered_map<const CERT_CHAIN_CONTEXT *, std::unique_ptr<CertificateChain>> chains;

} // namespace

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine,
                             PCCERT_CONTEXT pCertContext,
                             PFILETIME pTime,
                             HCERTSTORE hAdditionalStore,
                             PCERT_CHAIN_PARA pChainPara,
                             DWORD dwFlags,
                             void *pvReserved,
                             PCCERT_CHAIN_CONTEXT *ppChainContext)
{
    (void)dwFlags; // nothing is ever fetched, whatever the retrieval flags say
    return guardedBool([&] {
        // Only the default engine (null) is accepted, and a parameter block must be at least as
        // large as the structure this code is built with.
        if (hChainEngine != nullptr || pCertContext == nullptr || pvReserved != nullptr
            || ppChainContext == nullptr
            || (pChainPara != nullptr && pChainPara->cbSize < sizeof(CERT_CHAIN_PARA))) {
            fail(E_INVALIDARG);
        }
        long long time = static_cast<long long>(std::time(nullptr));
        if (pTime != nullptr) {
            const std::uint64_t ticks =
                (static_cast<std::uint64_t>(pTime->dwHighDateTime) << 32) | pTime->dwLowDateTime;
            // A FILETIME counts 100-nanosecond ticks from 1601, so the ticks become seconds and
            // the seconds between 1601 and 1970 are taken off: 116444736010000000 ticks are
            // 11644473601 seconds, which gives 1.
            time = static_cast<long long>(ticks / 10000000ull) - 11644473600ll;
        }
        auto chain = CertificateChain::build(pCertContext, time, hAdditionalStore);
        // Read before the move below, which leaves chain null. The block stays where it is on the
        // heap, so its address serves as both key and caller's pointer.
        const CERT_CHAIN_CONTEXT *context = chain->context();
        {
            std::lock_guard<std::mutex> lock(chainsMutex);
            chains.emplace(context, std::move(chain));
        }
        *ppChainContext = context;
    });
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    // Declared before the lock and so destroyed after it: the chain's destructor runs with the
    // mutex already free. An address not in the map, null included, is ignored.
    std::unique_ptr<CertificateChain> released;
    std::lock_guard<std::mutex> lock(chainsMutex);
    const auto found = chains.find(pChainContext);
    if (found != chains.end()) {
        released = std::move(found->second);
        chains.erase(found);
    }
}
