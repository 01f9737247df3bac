#include "dom_heap.h"

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <system_error>

#include <sys/mman.h>

namespace orvalen::plugin::xml::internal {

namespace {

/// Every piece starts with its kind, so that `deallocate` knows where it came from.
constexpr std::size_t kHeader = 16;
constexpr std::uint64_t kFromHeap = 0x68656170;
constexpr std::uint64_t kFromRegion = 0x72656769;
/// Requests from this size on (the DOM's node blocks) are served from the regions.
constexpr std::size_t kLargeRequest = 64 * 1024;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kSmallPage = 4096;
// Small enough that the region made ready ahead adds little to the peak size.
constexpr std::size_t kRegionSize = 8 * 1024 * 1024;

/// A region of `wanted` bytes (a multiple of the huge-page size) starting at a huge-page
/// boundary; a null begin when the system has no memory for it.
DomHeap::Region mapRegion(std::size_t wanted)
{
    // Mapped with room to start at a huge-page boundary.
    const std::size_t mapped = wanted + kHugePage;
    void *p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return {nullptr, 0};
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
    return {begin, wanted};
}

/// A region whose pages are all present already.
DomHeap::Region touchedRegion()
{
    const DomHeap::Region region = mapRegion(kRegionSize);
    for (std::size_t offset = 0; region.begin != nullptr && offset < region.size;
         offset += kSmallPage) {
        static_cast<volatile char *>(region.begin)[offset] = 0;
    }
    return region;
}

} // namespace

DomHeap::DomHeap(std::vector<Region> spare)
    : spare_(std::move(spare))
{}

DomHeap::~DomHeap()
{
    parsed();
    for (const std::vector<Region> *list : {&regions_, &spare_}) {
        for (const Region &region : *list) {
            ::munmap(region.begin, region.size);
        }
    }
}

std::vector<DomHeap::Region> DomHeap::takeRegions()
{
    parsed();
    std::vector<Region> taken = std::move(regions_);
    taken.insert(taken.end(), spare_.begin(), spare_.end());
    regions_.clear();
    spare_.clear();
    used_ = 0;
    return taken;
}

void DomHeap::parsed()
{
    if (next_.valid()) {
        const Region region = next_.get();
        if (region.begin != nullptr) {
            ::munmap(region.begin, region.size);
        }
    }
}

xercesc::MemoryManager *DomHeap::getExceptionMemoryManager()
{
    return xercesc::XMLPlatformUtils::fgMemoryManager;
}

void *DomHeap::fromRegion(std::size_t size)
{
    if (regions_.empty() || used_ + size > regions_.back().size) {
        const std::size_t wanted =
            size > kRegionSize ? (size + kHugePage - 1) / kHugePage * kHugePage : kRegionSize;
        Region region{nullptr, 0};
        const auto spare = std::find_if(
            spare_.begin(), spare_.end(), [&](const Region &kept) { return kept.size >= wanted; });
        if (spare != spare_.end()) {
            region = *spare;
            spare_.erase(spare);
        } else if (wanted == kRegionSize && next_.valid()) {
            region = next_.get();
        }
        if (region.begin == nullptr) {
            region = mapRegion(wanted);
        }
        if (region.begin == nullptr) {
            return nullptr;
        }
        regions_.push_back(region);
        used_ = 0;
        if (regions_.size() >= 2 && spare_.empty() && !next_.valid()) {
            try {
                next_ = std::async(std::launch::async, touchedRegion);
            } catch (const std::system_error &) {
                // No thread to spare: regions are then made as they are needed.
            }
        }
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
