// Benchmarks of the search and its phases on generated templates.
// Report figures as ratios from one run: the machine is shared and noisy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "search/scan.h"
#include "sort/sort.h"
#include "tools/synthetic.h"
#include "velquist.h"

namespace velquist {
namespace {

TemplateRecord Probe() {
    synth::Rng rng{99};
    return synth::To_Record(synth::Make_Finger(rng, 45).minutiae);
}

// 100,000 records of unrelated generated fingers, made once.
const std::vector<TemplateRecord>& Gallery() {
    static const std::vector<TemplateRecord> gallery = synth::Make_Gallery(7, 100000);
    return gallery;
}

// One later comparison: decode the gallery record, score it against the
// prepared probe.
void BM_Comparison(benchmark::State& state) {
    const TemplateRecord probe = Probe();
    const std::vector<TemplateRecord>& gallery = Gallery();
    auto work = std::make_unique<WorkArea>();
    Prepare_Match_Probe(*work, probe);
    size_t k = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Match_Record(*work, gallery[k]));
        k = k + 1 < 1000 ? k + 1 : 1;
    }
}
BENCHMARK(BM_Comparison);

void BM_LinearSearch(benchmark::State& state) {
    const TemplateRecord probe = Probe();
    const std::vector<TemplateRecord>& gallery = Gallery();
    const int32_t n = int32_t(state.range(0));
    int32_t out[200], count = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Velquist(&probe, gallery.data(), n, 3, out, &count));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LinearSearch)->Arg(1000)->Arg(29999)->Unit(benchmark::kMillisecond);

// Keys shaped like the negated pre-scores of a real gallery: most unrelated
// templates score 0, the rest a few dozen values.
std::vector<int32_t> Prescore_Keys(int n, int zero_percent) {
    synth::Rng rng{5};
    std::vector<int32_t> keys(static_cast<size_t>(n));
    for (int32_t& k : keys) k = rng.Uniform(0, 99) < zero_percent ? 0 : -48 * rng.Uniform(1, 40);
    return keys;
}

template <int (*sort)(int32_t*, int32_t*, int32_t, SortRangeStack&)>
void BM_Sort(benchmark::State& state) {
    const std::vector<int32_t> keys = Prescore_Keys(int(state.range(0)), int(state.range(1)));
    std::vector<int32_t> k(keys.size()), c(keys.size());
    SortRangeStack stack;
    for (auto _ : state) {
        k = keys;
        for (size_t i = 0; i < c.size(); ++i) c[i] = int32_t(i);
        benchmark::DoNotOptimize(sort(k.data(), c.data(), int32_t(k.size()), stack));
    }
}
BENCHMARK(BM_Sort<Sort_Paired_Keys>)->Args({100000, 90})->Args({100000, 0})->Args({20000, 90})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort<Sort_Paired_Keys_Plain>)->Args({20000, 90})->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquist
