// Writes the benchmark workloads as record files, so that builds that know
// nothing of them can be timed on the same records:
//
//   velquist_bench_galleries FOLDER
//
// FOLDER/fvc2002.probe and FOLDER/fvc2002.gallery (when the data folder
// holds the FVC2002 templates), FOLDER/synthetic.probe and
// FOLDER/synthetic.gallery: the probe timed alone, and the 100,000 gallery
// records, whose first 29,999 form the linear gallery. Prints one line per
// workload.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/fixtures.h"

namespace {

using velquist::TemplateRecord;

bool Write(const std::string& path, const TemplateRecord* records, std::size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(records, sizeof(TemplateRecord), n, f) == n;
    return std::fclose(f) == 0 && ok;
}

bool Write_Workload(const std::string& folder, const velquist::fixtures::Workload& w) {
    const std::string base = folder + "/" + w.name;
    if (!Write(base + ".probe", &w.probes[0], 1) || !Write(base + ".gallery", w.gallery.data(), w.gallery.size())) {
        std::fprintf(stderr, "velquist_bench_galleries: cannot write %s.probe or %s.gallery\n", base.c_str(),
                     base.c_str());
        return false;
    }
    std::printf("%s\n", w.description.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fx = velquist::fixtures;
    if (argc != 2) {
        std::fprintf(stderr, "usage: velquist_bench_galleries FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string data = fx::Data_Folder(VELQUIST_DEFAULT_DATA);
    if (fx::Have_Fvc2002(data)) {
        std::vector<fx::FvcTemplate> templates;
        fx::Workload w;
        std::string error;
        if (!fx::Load_Fvc2002(data, templates, error) ||
            !fx::Fvc_Workload(templates, fx::DEFAULT_FVC_PROBE, fx::INDEXED_GALLERY, w, error)) {
            std::fprintf(stderr, "velquist_bench_galleries: %s\n", error.c_str());
            return 1;
        }
        if (!Write_Workload(folder, w)) return 1;
    } else {
        std::printf("fvc2002: skipped, no templates at %s (set VELQUIST_DATA)\n", fx::Fvc2002_Folder(data).c_str());
    }
    return Write_Workload(folder, fx::Synthetic_Workload(fx::INDEXED_GALLERY)) ? 0 : 1;
}
