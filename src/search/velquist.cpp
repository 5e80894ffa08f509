// The library's one exported function.
#include "velquist.h"

#include <cstdlib>

#include "search/search.h"

namespace {

// malloc reports failure as null, which is what BlockAllocator expects of acquire.
void* Platform_Acquire(std::size_t bytes, void*) { return std::malloc(bytes); }
void Platform_Release(void* block, void*) { std::free(block); }

}  // namespace

// Only casts and forwards: the null and range checks happen in Run_Search, before the probe or a
// record is read.
extern "C" VELQUIST_API int32_t VELQUIST_CALL Velquist(const void* probe, const void* gallery,
                                                       int32_t gallery_count, uint32_t level,
                                                       int32_t* out_indices, int32_t* out_count) {
    // A constant with no mutable state, so concurrent calls can share it.
    static constexpr velquist::BlockAllocator platform{Platform_Acquire, Platform_Release, nullptr};
    return velquist::Search_Gallery(static_cast<const velquist::TemplateRecord*>(probe),
                                    static_cast<const velquist::TemplateRecord*>(gallery), gallery_count,
                                    level, out_indices, out_count, platform);
}
