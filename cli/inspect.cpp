// velquist inspect: what a record holds. The one command that reaches into
// the libraries' internals: the decoder, the descriptor block's layout and
// the neighbour pairs, which no public function gives.
#include <cstdio>
#include <memory>

#include "cli/cli.h"
#include "matcher/neighbour_pairs.h"
#include "prescreen/pre_score.h"
#include "template/decode.h"

namespace velquist {
namespace cli {
namespace {

const char HELP[] =
    "usage: velquist inspect FILE [--index K] [--format F]\n"
    "\n"
    "Shows record K (default 0) of FILE, or of the records FILE converts to:\n"
    "its minutiae (x, y, direction in 1.5-degree units, kind 1 ending or 2\n"
    "bifurcation, feature word), its descriptor block (per entry the three\n"
    "neighbour directions, bearings and distances and the minutia direction),\n"
    "and the number of neighbour pairs the matcher builds from it. For a\n"
    "malformed record it says why the search cannot compare it.\n"
    "exit: 0 shown; 1 a bad input or a malformed record; 2 usage\n";

void Show_Descriptors(const TemplateRecord& r) {
    const int m = r.bytes[DESCRIPTOR_BLOCK_OFFSET];
    if (m == 0 || m > MAX_STORED_DESCRIPTORS) {
        std::printf("descriptors: count %d%s\n", m, m ? " is above 19: the block is not used" : "");
        return;
    }
    std::printf("descriptors: %d\n", m);
    std::printf("  %2s  %-11s %-11s %-11s %s\n", "i", "directions", "bearings", "distances", "minutia direction");
    for (int i = 0; i < m; ++i) {
        const uint8_t* e = r.bytes + DESCRIPTOR_BLOCK_OFFSET + 2 + PACKED_DESCRIPTOR_BYTES * i;
        const unsigned w = unsigned(e[0]) | unsigned(e[1]) << 8;
        std::printf("  %2d  %2u %2u %2u    %2u %2u %2u    %2u %2u %2u    %u\n", i, w & 31u, (w >> 5) & 31u,
                    (w >> 10) & 31u, unsigned(e[3]) >> 4, e[4] & 15u, unsigned(e[4]) >> 4, e[2] & 15u,
                    unsigned(e[2]) >> 4, e[3] & 15u, unsigned(e[6]));
    }
}

}  // namespace

int Run_Inspect(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    CommandLine line("inspect");
    const Option& index_option = line.Value("--index");
    const FormatOption format_option{line};
    if (!line.Parse(argc, argv)) return EXIT_USAGE;
    InputFormat format;
    if (!format_option.Read(&format)) return EXIT_USAGE;
    if (line.Positional().size() != 1) {
        std::fprintf(stderr, "velquist inspect: give one FILE (see velquist inspect --help)\n");
        return EXIT_USAGE;
    }
    Loaded loaded;
    if (!Load_Templates(line.Positional()[0], format, loaded)) return EXIT_BAD_INPUT;
    long long index = 0;
    if (!Integer_Option(index_option, 0, (long long)loaded.records.size() - 1, &index, "inspect")) return EXIT_USAGE;
    const TemplateRecord& r = loaded.records[size_t(index)];
    std::printf("record %lld of %zu: %s\n", index, loaded.records.size(), Name_Line(loaded.names[size_t(index)]).c_str());

    std::unique_ptr<MinutiaSet> set(new MinutiaSet);
    const bool decoded = Decode_Template(r, *set) == 0;
    if (!decoded) {
        std::printf("malformed: %s\n", Malformed_Reason(r).c_str());
    } else {
        std::printf("minutiae: %d\n", set->count);
        std::printf("  %2s  %5s %5s %9s %4s %7s\n", "j", "x", "y", "direction", "kind", "feature");
        for (int j = 0; j < set->count; ++j) {
            const Minutia& m = set->minutiae[j];
            std::printf("  %2d  %5d %5d %9u %4u %7u\n", j, m.x, m.y, m.direction, m.kind, m.feature_word);
        }
    }
    Show_Descriptors(r);
    if (decoded) {
        std::unique_ptr<NeighbourScratch> scratch(new NeighbourScratch);
        std::unique_ptr<MinutiaPair[]> pairs(new MinutiaPair[MAX_PAIRS]);
        std::printf("neighbour pairs: %d\n", Build_Neighbour_Pairs(*set, pairs.get(), GALLERY_LAYOUT, *scratch));
    }
    return decoded ? EXIT_DONE : EXIT_BAD_INPUT;
}

}  // namespace cli
}  // namespace velquist
