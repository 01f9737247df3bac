#pragma once

#include <xercesc/framework/MemoryManager.hpp>

#include <cstddef>
#include <future>
#include <vector>

namespace orvalen::plugin::xml::internal {

/// The memory of one parsed document. The DOM takes its nodes from blocks of up to half a
/// megabyte that live as long as the document: those blocks come from large regions backed by
/// huge pages, so a large document costs a few hundred page faults instead of hundreds of
/// thousands. Smaller requests go to the ordinary heap. Freed blocks are kept until the heap
/// goes, which the document's own use never needs. Once a document has taken two regions, the
/// next one is mapped and its pages touched on another thread while the parser fills the
/// current one, so a large document waits little for fresh memory. A heap may start with the
/// regions of a document that is gone: those are filled first, without a page fault.
class DomHeap final : public xercesc::MemoryManager
{
public:
    /// A span of mapped memory.
    struct Region
    {
        char *begin;
        std::size_t size;
    };

    DomHeap() = default;
    explicit DomHeap(std::vector<Region> spare);
    ~DomHeap() override;

    DomHeap(const DomHeap &) = delete;
    DomHeap &operator=(const DomHeap &) = delete;

    xercesc::MemoryManager *getExceptionMemoryManager() override;
    void *allocate(XMLSize_t size) override;
    void deallocate(void *p) override;

    /// The parse is over: a region made ready and not taken goes back to the system.
    void parsed();

    /// Hands over every region, for another heap to fill again; this heap keeps none. Only
    /// once nothing lives in them any more (the document and its parser are gone).
    std::vector<Region> takeRegions();

private:
    void *fromRegion(std::size_t size);

    std::vector<Region> regions_;
    std::vector<Region> spare_;
    std::size_t used_ = 0;
    // The region being made ready, once the document is large.
    std::future<Region> next_;
};

} // namespace orvalen::plugin::xml::internal
