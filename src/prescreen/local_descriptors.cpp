#include "prescreen/local_descriptors.h"

#include <cstring>

#include "prescreen/descriptor_buckets.h"
#include "template/decode.h"

namespace velquist {

// Placeholder until the pre-screen lands: decodes only.
int Build_Local_Descriptors(DescriptorList& list, DescriptorBuckets& buckets,
                            const TemplateRecord& probe, DescriptorScratch& scratch) {
    std::memset(&list, 0, sizeof list);
    Clear_Bucket_Counts(buckets);
    return Decode_Template(probe, scratch.probe);
}

}  // namespace velquist
