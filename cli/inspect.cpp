// velquist inspect: what a record holds: its minutiae, its descriptor block
// and the number of neighbour pairs the matcher builds from it.
#include <cstdio>

#include "cli/cli.h"
#include "velquist_enrol.h"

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

// The table is printed only for a count from 1 to VELQUIST_MAX_DESCRIPTORS. A count of 0 gives the
// one line "descriptors: 0", and one above the maximum, say 25, gives that count with the note
// that the block is not used. The check comes first because the loop below takes the count as its
// bound in e.descriptors.
void Show_Descriptors(const VelquistRecordExplanation& e) {
    const int m = e.descriptor_count;
    if (m == 0 || m > VELQUIST_MAX_DESCRIPTORS) {
        std::printf("descriptors: count %d%s\n", m, m ? " is above 19: the block is not used" : "");
        return;
    }
    std::printf("descriptors: %d\n", m);
    std::printf("  %2s  %-11s %-11s %-11s %s\n", "i", "directions", "bearings", "distances", "minutia direction");
    for (int i = 0; i < m; ++i) {
        const VelquistDescriptor& d = e.descriptors[i];
        std::printf("  %2d  %2d %2d %2d    %2d %2d %2d    %2d %2d %2d    %d\n", i, d.directions[0], d.directions[1],
                    d.directions[2], d.bearings[0], d.bearings[1], d.bearings[2], d.distances[0], d.distances[1],
                    d.distances[2], d.minutia_direction);
    }
}

}  // namespace

// Options are declared on line before Parse and read after it. A malformed record still gives
// output: its reason and its descriptor block are shown, the minutiae and the pair count are left
// out, and the exit code is EXIT_BAD_INPUT.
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
    // The range depends on the file, so --index can be checked only once the records are loaded:
    // with 3 records K may be 0 to 2. The size is made signed before 1 is taken off, so the
    // subtraction cannot wrap.
    if (!Integer_Option(index_option, 0, (long long)loaded.records.size() - 1, &index, "inspect")) return EXIT_USAGE;
    const TemplateRecord& r = loaded.records[size_t(index)];
    std::printf("record %lld of %zu: %s\n", index, loaded.records.size(), Name_Line(loaded.names[size_t(index)]).c_str());

    VelquistMinutia minutiae[VELQUIST_MAX_MINUTIAE];
    int32_t count = 0;
    char message[VELQUIST_ENROL_MESSAGE_BYTES];
    // When decoding fails, message is printed as the reason and neither minutiae nor count is
    // used.
    const bool decoded = Velquist_Decode_Record(&r, minutiae, &count, message, int32_t(sizeof message)) ==
                         VELQUIST_ENROL_OK;
    if (!decoded) {
        std::printf("malformed: %s\n", message);
    } else {
        std::printf("minutiae: %d\n", count);
        std::printf("  %2s  %5s %5s %9s %4s %7s\n", "j", "x", "y", "direction", "kind", "feature");
        for (int j = 0; j < count; ++j) {
            const VelquistMinutia& m = minutiae[j];
            std::printf("  %2d  %5d %5d %9d %4d %7d\n", j, m.x, m.y, m.direction, m.kind, m.feature_word);
        }
    }
    // Explained apart from the decoding, so that a record that does not decode still has its
    // descriptor block shown. A failure here ends the command before any descriptor line.
    VelquistRecordExplanation held;
    if (Velquist_Explain_Record(&r, &held) != VELQUIST_ENROL_OK) {
        Report_Error("inspect", "out of memory");
        return EXIT_BAD_INPUT;
    }
    Show_Descriptors(held);
    if (decoded) std::printf("neighbour pairs: %d\n", held.pair_count);
    return decoded ? EXIT_DONE : EXIT_BAD_INPUT;
}

}  // namespace cli
}  // namespace velquist
