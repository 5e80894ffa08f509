#include "prescreen/descriptor_buckets.h"

#include <cstring>

namespace velquist {

void Clear_Bucket_Counts(DescriptorBuckets& buckets) {
    std::memset(buckets.buckets_01.count, 0, sizeof buckets.buckets_01.count);
    std::memset(buckets.buckets_02.count, 0, sizeof buckets.buckets_02.count);
    std::memset(buckets.buckets_12.count, 0, sizeof buckets.buckets_12.count);
}

// Placeholder until the pre-screen lands.
int Build_Descriptor_Buckets(const DescriptorList&, DescriptorBuckets&, BucketScratch&) { return 0; }

}  // namespace velquist
