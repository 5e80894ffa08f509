#include "prescreen/descriptor_buckets.h"

#include <cassert>
#include <cstring>

namespace velquist {
namespace {

constexpr int WINDOW_REACH = 2;   // cells within cyclic distance 2 of a value

// Consecutive values begin .. end - 1.
struct Run {
    int begin;
    int end;
};

// The five values within cyclic distance 2 of a centre value, as one run, or
// as two runs split at the table edge for the centres 0, 1, 28 and 29.
struct Window {
    Run runs[2];
    int run_count;   // 1 or 2
};

constexpr Window Window_Around(int centre) {
    const int low = centre - WINDOW_REACH, high = centre + WINDOW_REACH + 1;
    if (low < 0) return Window{{{low + DIRECTION_CODES, DIRECTION_CODES}, {0, high}}, 2};
    if (high > DIRECTION_CODES) return Window{{{low, DIRECTION_CODES}, {0, high - DIRECTION_CODES}}, 2};
    return Window{{{low, high}, {0, 0}}, 1};
}

static_assert(Window_Around(0).runs[0].begin == 28 && Window_Around(0).runs[1].end == 3);
static_assert(Window_Around(29).runs[0].begin == 27 && Window_Around(29).runs[1].end == 2);
static_assert(Window_Around(2).run_count == 1 && Window_Around(27).run_count == 1);

// Adds 1 to the count of each of the 25 cells of rows x columns.
void Count_Cells(uint8_t* count, const Window& rows, const Window& columns) {
    for (int r = 0; r < rows.run_count; ++r) {
        for (int c = 0; c < columns.run_count; ++c) {
            const Run row_run = rows.runs[r], column_run = columns.runs[c];
            for (int u = row_run.begin; u < row_run.end; ++u) {
                uint8_t* const row = count + DIRECTION_CODES * u;
                for (int v = column_run.begin; v < column_run.end; ++v) ++row[v];
            }
        }
    }
}

// Writes descriptor index d at the cursor of each of the 25 cells.
void Fill_Cells(uint8_t* entries, uint16_t* cursor, uint8_t d, const Window& rows, const Window& columns) {
    for (int r = 0; r < rows.run_count; ++r) {
        for (int c = 0; c < columns.run_count; ++c) {
            const Run row_run = rows.runs[r], column_run = columns.runs[c];
            for (int u = row_run.begin; u < row_run.end; ++u) {
                uint16_t* const row = cursor + DIRECTION_CODES * u;
                for (int v = column_run.begin; v < column_run.end; ++v) entries[row[v]++] = d;
            }
        }
    }
}

// Builds the table whose rows are neighbour_direction[x] and whose columns are
// neighbour_direction[y]; its counts must be zero on entry.
void Build_Table(const DescriptorList& list, int x, int y, BucketTable& table, BucketScratch& scratch) {
    const int n = list.count;
    assert(n >= 0 && n <= MAX_DESCRIPTORS);
    for (int d = 0; d < n; ++d) {
        const LocalDescriptor& descriptor = list.descriptors[d];
        assert(descriptor.neighbour_direction[x] < DIRECTION_CODES && descriptor.neighbour_direction[y] < DIRECTION_CODES);
        Count_Cells(table.count, Window_Around(descriptor.neighbour_direction[x]),
                    Window_Around(descriptor.neighbour_direction[y]));
    }
    table.start[0] = 0;
    for (int i = 0; i + 1 < BUCKET_CELLS; ++i) table.start[i + 1] = uint16_t(table.start[i] + table.count[i]);
    std::memcpy(scratch.cursor, table.start, sizeof scratch.cursor);
    // Invariant: descriptors are filled in ascending order, so every cell
    // lists its indices in ascending order.
    for (int d = 0; d < n; ++d) {
        const LocalDescriptor& descriptor = list.descriptors[d];
        Fill_Cells(table.entries, scratch.cursor, uint8_t(d), Window_Around(descriptor.neighbour_direction[x]),
                   Window_Around(descriptor.neighbour_direction[y]));
    }
    const int total = table.start[BUCKET_CELLS - 1] + table.count[BUCKET_CELLS - 1];
    for (int e = 0; e < total; ++e) {
        const LocalDescriptor& descriptor = list.descriptors[table.entries[e]];
        table.key_fields[e] = Key_Fields(descriptor.neighbour_distance[x], descriptor.neighbour_bearing[x],
                                         descriptor.neighbour_distance[y], descriptor.neighbour_bearing[y]);
    }
}

}  // namespace

int Build_Descriptor_Buckets(const DescriptorList& list, DescriptorBuckets& buckets, BucketScratch& scratch) {
    std::memset(buckets.buckets_01.count, 0, sizeof buckets.buckets_01.count);
    std::memset(buckets.buckets_02.count, 0, sizeof buckets.buckets_02.count);
    std::memset(buckets.buckets_12.count, 0, sizeof buckets.buckets_12.count);
    Build_Table(list, 0, 1, buckets.buckets_01, scratch);
    Build_Table(list, 0, 2, buckets.buckets_02, scratch);
    Build_Table(list, 1, 2, buckets.buckets_12, scratch);
    return 0;
}

}  // namespace velquist
