// Writes the benchmark workloads as record files, so that builds that know
// nothing of them, and the peer, can be timed on the same records:
//
//   velquist_bench_galleries FOLDER
//
// For each workload W (fvc2002-distinct and fvc2002-repeated when the data
// folder holds the FVC2002 templates, and synthetic): FOLDER/W.probe, the
// probe timed alone, and FOLDER/W.gallery, the 100,000 gallery records,
// whose first 29,999 form the linear gallery. With the FVC2002 templates
// also FOLDER/fvc2002.list: the templates the FVC2002 galleries are made
// of, as paths in the data folder, one a line. Prints one line per workload.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/bench_fixtures.h"

namespace {

using velquist::TemplateRecord;

bool Write(const std::string& path, const TemplateRecord* records, std::size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(records, sizeof(TemplateRecord), n, f) == n;
    return std::fclose(f) == 0 && ok;
}

bool Write_Lines(const std::string& path, const std::vector<std::string>& lines) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = true;
    for (const std::string& line : lines) ok = std::fprintf(f, "%s\n", line.c_str()) > 0 && ok;
    return std::fclose(f) == 0 && ok;
}

bool Write_Workload(const std::string& folder, const velquist::fixtures::Workload& w) {
    const std::string base = folder + "/" + w.name;
    if (!Write(base + ".probe", &w.probes[0], 1) || !Write(base + ".gallery", w.gallery.data(), w.gallery.size())) {
        std::fprintf(stderr, "velquist_bench_galleries: cannot write %s.probe or %s.gallery\n", base.c_str(),
                     base.c_str());
        return false;
    }
    std::printf("%s: %s\n", w.name.c_str(), w.description.c_str());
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
        fx::Workload distinct, repeated;
        std::string note, error;
        if (!fx::Load_Fvc2002(data, templates, error) ||
            !fx::Distinct_Fvc_Workload(templates, fx::DEFAULT_FVC_PROBE, fx::INDEXED_GALLERY,
                                       fx::Cache_Folder(VELQUIST_DEFAULT_BENCH_CACHE), distinct, note, error) ||
            !fx::Fvc_Workload(templates, fx::DEFAULT_FVC_PROBE, fx::INDEXED_GALLERY, repeated, error)) {
            std::fprintf(stderr, "velquist_bench_galleries: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "%s gallery: %s\n", fx::DISTINCT, note.c_str());
        if (!Write_Workload(folder, distinct) || !Write_Workload(folder, repeated)) return 1;
        if (!Write_Lines(folder + "/fvc2002.list", repeated.sources)) {
            std::fprintf(stderr, "velquist_bench_galleries: cannot write %s/fvc2002.list\n", folder.c_str());
            return 1;
        }
    } else {
        std::printf("fvc2002: skipped, no templates at %s (set VELQUIST_DATA)\n", fx::Fvc2002_Folder(data).c_str());
    }
    return Write_Workload(folder, fx::Synthetic_Workload(fx::INDEXED_GALLERY)) ? 0 : 1;
}
