#include "dom_heap.h"

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvalen::plugin::xml::internal {

namespace {

/// Every piece starts with its kind, so that `deallocate` knows where it came from.
constexpr std::size_t kHeader = 16;
constexpr std::uint64_t kFromHeap = 0x68656170;
constexpr std::uint64_t kFromRegion = 0x72656769;
/// Requests from this size on (the DOM's node blocks) are served from the regions.
constexpr std::size_t kLargeRequest = 64 * 1024;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kRegionSize = 32 * 1024 * 1024;

} // namespace

DomHeap::~DomHeap()
{
    for (const Region &region : regions_) {
        ::munmap(region.begin, region.size);
    }
}

xercesc::MemoryManager *DomHeap::getExceptionMemoryManager()
{
    return xercesc::XMLPlatformUtils::fgMemoryManager;
}

void *DomHeap::fromRegion(std::size_t size)
{
    if (regions_.empty() || used_ + size > regions_.back().size) {
        const std::size_t wanted = size > kRegionSize ? (size + kHugePage - 1) / kHugePage * kHugePage
                                                      : kRegionSize;
        // Mapped with room to start at a huge-page boundary.
        const std::size_t mapped = wanted + kHugePage;
        void *p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return nullptr;
        }
        char *begin = static_cast<char *>(p);
        const auto address = reinterpret_cast<std::uintptr_t>(begin);
        const std::size_t skip = (kHugePage - address % kHugePage) % kHugePage;
        if (skip != 0) {
            ::munmap(begin, skip);
        }
        if (kHugePage - skip != 0) {
            ::munmap(begin + skip + wanted, kHugePage - skip);
        }
        begin += skip;
        // Advice only: without huge pages the region works as ordinary memory.
        ::madvise(begin, wanted, MADV_HUGEPAGE);
        regions_.push_back(Region{begin, wanted});
        used_ = 0;
    }
    char *piece = regions_.back().begin + used_;
    used_ += (size + 63) / 64 * 64;
    return piece;
}

void *DomHeap::allocate(XMLSize_t size)
{
    const std::size_t total = size + kHeader;
    char *piece = nullptr;
    std::uint64_t kind = kFromHeap;
    if (size >= kLargeRequest) {
        piece = static_cast<char *>(fromRegion(total));
        kind = kFromRegion;
    }
    if (piece == nullptr) {
        piece = static_cast<char *>(std::malloc(total));
        kind = kFromHeap;
    }
    if (piece == nullptr) {
        throw xercesc::OutOfMemoryException();
    }
    *reinterpret_cast<std::uint64_t *>(piece) = kind;
    return piece + kHeader;
}

void DomHeap::deallocate(void *p)
{
    if (p == nullptr) {
        return;
    }
    char *piece = static_cast<char *>(p) - kHeader;
    if (*reinterpret_cast<const std::uint64_t *>(piece) == kFromHeap) {
        std::free(piece);
    }
    // A region's pieces go with the region.
}

} // namespace orvalen::plugin::xml::internal
