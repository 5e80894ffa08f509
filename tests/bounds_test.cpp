// A call reads only the probe's 512 bytes and the gallery's N x 512, and
// writes at most 200 indices and the count: every block is laid against
// inaccessible guard pages, so a stray read or write ends the test process.
#include <gtest/gtest.h>

#if defined(__unix__)

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tests/hostile_records.h"
#include "tools/synthetic.h"
#include "velquist.h"

namespace velquist {
namespace {

// A block of `bytes` flush against a guard page on one side; the other side
// runs into a guard page too once the block is rounded up to whole pages.
class GuardedBlock {
public:
    GuardedBlock(size_t bytes, bool flush_to_end) : bytes_(bytes) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        inner_ = (bytes + page_ - 1) / page_ * page_;
        total_ = inner_ + 2 * page_;
        void* map = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        base_ = static_cast<uint8_t*>(map);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + inner_, page_, PROT_NONE);
        data_ = base_ + page_ + (flush_to_end ? inner_ - bytes : 0);
    }
    ~GuardedBlock() { if (base_) munmap(base_, total_); }
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    uint8_t* data() const { return data_; }
    bool ok() const { return data_ != nullptr; }
    // Makes the block's pages read-only, so a write to it faults as well.
    void Seal() const { mprotect(base_ + page_, inner_, PROT_READ); }

private:
    size_t bytes_, page_ = 0, inner_ = 0, total_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

struct Layout {
    const char* name;
    bool flush_to_end;
};
const Layout LAYOUTS[] = {{"AgainstTheGuardAfter", true}, {"AgainstTheGuardBefore", false}};

// Runs one guarded call; returns the status.
int32_t Guarded_Call(const TemplateRecord& probe, const std::vector<TemplateRecord>& gallery, uint32_t level,
                     bool flush_to_end, int32_t* count_out) {
    GuardedBlock p(sizeof probe, flush_to_end), g(gallery.size() * sizeof(TemplateRecord), flush_to_end);
    GuardedBlock out(VELQUIST_MAX_RESULTS * sizeof(int32_t), true), count(sizeof(int32_t), true);
    EXPECT_TRUE(p.ok() && g.ok() && out.ok() && count.ok());
    std::memcpy(p.data(), &probe, sizeof probe);
    std::memcpy(g.data(), gallery.data(), gallery.size() * sizeof(TemplateRecord));
    p.Seal();
    g.Seal();
    const int32_t status = Velquist(p.data(), g.data(), int32_t(gallery.size()), level,
                                    reinterpret_cast<int32_t*>(out.data()), reinterpret_cast<int32_t*>(count.data()));
    std::memcpy(count_out, count.data(), sizeof(int32_t));
    return status;
}

// A gallery of `n` records cycling through the hostile ones, with copies of
// the probe among them so that matches are written too.
std::vector<TemplateRecord> Mixed_Gallery(const TemplateRecord& probe, size_t n, uint64_t seed) {
    const std::vector<TemplateRecord> hostile = test::Hostile_Records(seed);
    std::vector<TemplateRecord> gallery(n);
    for (size_t k = 0; k < n; ++k) gallery[k] = k % 7 == 3 ? probe : hostile[k % hostile.size()];
    return gallery;
}

TemplateRecord Valid_Probe() {
    synth::Rng rng{31};
    return synth::To_Record(synth::Make_Finger(rng, 50).minutiae);
}

TEST(CallerMemory, LinearScanStaysInsideHostileAndValidRecords) {
    const TemplateRecord valid = Valid_Probe();
    std::vector<TemplateRecord> probes = test::Hostile_Records(77);
    probes.push_back(valid);
    const std::vector<TemplateRecord> gallery = Mixed_Gallery(valid, 300, 78);
    for (const Layout& layout : LAYOUTS) {
        for (size_t i = 0; i < probes.size(); ++i) {
            int32_t count = -1;
            const int32_t status = Guarded_Call(probes[i], gallery, 0, layout.flush_to_end, &count);
            EXPECT_TRUE(status == VELQUIST_OK || status == VELQUIST_RESULT_LIMIT) << layout.name << " probe " << i;
            EXPECT_LE(count, VELQUIST_MAX_RESULTS);
        }
    }
}

TEST(CallerMemory, LinearScanFillingAllTwoHundredIndices) {
    const TemplateRecord probe = Valid_Probe();
    const std::vector<TemplateRecord> gallery(250, probe);
    for (const Layout& layout : LAYOUTS) {
        int32_t count = 0;
        EXPECT_EQ(VELQUIST_RESULT_LIMIT, Guarded_Call(probe, gallery, 7, layout.flush_to_end, &count)) << layout.name;
        EXPECT_EQ(VELQUIST_MAX_RESULTS, count);
    }
}

TEST(CallerMemory, IndexedScanStaysInsideHostileAndValidRecords) {
    const TemplateRecord valid = Valid_Probe();
    const std::vector<TemplateRecord> gallery = Mixed_Gallery(valid, 30000, 79);
    const std::vector<TemplateRecord> hostile = test::Hostile_Records(80);
    // A few probes: the valid one, a malformed one, and hostile decodable ones.
    const TemplateRecord probes[] = {valid, hostile[0], hostile[hostile.size() - 1], hostile[20]};
    for (const Layout& layout : LAYOUTS) {
        for (const TemplateRecord& probe : probes) {
            int32_t count = -1;
            const int32_t status = Guarded_Call(probe, gallery, 0, layout.flush_to_end, &count);
            EXPECT_TRUE(status == VELQUIST_OK || status == VELQUIST_RESULT_LIMIT ||
                        status == VELQUIST_PROBE_UNDECODABLE) << layout.name;
            EXPECT_LE(count, VELQUIST_MAX_RESULTS);
        }
    }
}

}  // namespace
}  // namespace velquist

#endif  // __unix__
