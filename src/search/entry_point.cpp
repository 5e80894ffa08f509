// The library's one exported function, Velquist of velquist.h.
#include "velquist.h"

#include "search/search.h"

// The void pointers are only cast to arrays of TemplateRecord; nothing is checked at this level,
// and the int32_t of Search_Gallery goes back to the caller unchanged. The allocator is the one
// argument supplied here.
extern "C" VELQUIST_API int32_t VELQUIST_CALL Velquist(const void* probe, const void* gallery,
                                                       int32_t gallery_count, uint32_t level,
                                                       int32_t* out_indices, int32_t* out_count) {
    return velquist::Search_Gallery(static_cast<const velquist::TemplateRecord*>(probe),
                                    static_cast<const velquist::TemplateRecord*>(gallery), gallery_count,
                                    level, out_indices, out_count, velquist::PLATFORM_ALLOCATOR);
}
