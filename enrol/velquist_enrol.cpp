// The exported functions of libvelquist_enrol. Every one catches whatever the
// code below it throws (only std::bad_alloc can be): nothing crosses the C
// boundary but a status.
#include "velquist_enrol.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <cstdint>
#include <string>
#include <vector>

#include "enrol/dedupe_merge.h"
#include "enrol/enrolment.h"
#include "enrol/kernel_choice.h"
#include "enrol/record_faults.h"
#include "enrol/record_writer.h"
#include "enrol/text_forms.h"
#include "matcher/neighbour_pairs.h"
#include "parallel/many_searches.h"
#include "parallel/parallel_search.h"
#include "parallel/scoring.h"
#include "parallel/worker_pool.h"
#include "search/scan.h"
#include "search/search.h"
#include "template/decode.h"

#ifndef VELQUIST_VERSION
#error "VELQUIST_VERSION comes from the build: the project version"
#endif

namespace {

using velquist::TemplateRecord;

// Cuts the text to the caller's room and ends it with a zero byte: "minutia" into 5 bytes leaves
// "minu". A null buffer or one without room drops the text silently, so callers need not test for
// a message being wanted.
void Put_Message(const std::string& text, char* message, int32_t message_bytes) {
    if (!message || message_bytes <= 0) return;
    // message_bytes is at least 1 by now, so the subtraction cannot go below zero and wrap in the
    // cast. Room for 1 byte gives n = 0 and an empty string.
    const std::size_t n = text.size() < std::size_t(message_bytes - 1) ? text.size() : std::size_t(message_bytes - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}

// The common end of Velquist_Convert and Velquist_Convert_File. A failed conversion gives a count
// of 0 and its error as the message; a good one gives its notes as the message and the full number
// of records, even when they do not fit.
int32_t Deliver(const velquist::Conversion& c, bool ok, void* out_records, int32_t capacity, int32_t* out_count,
                char* message, int32_t message_bytes) {
    if (!ok) {
        *out_count = 0;
        Put_Message(c.error, message, message_bytes);
        return VELQUIST_ENROL_BAD_INPUT;
    }
    std::string notes;
    // The line break goes before a note and is left out while notes is still empty, so "a" and "b"
    // give "a\nb" with no break at either end.
    for (const std::string& n : c.notes) notes += (notes.empty() ? "" : "\n") + n;
    Put_Message(notes, message, message_bytes);
    *out_count = int32_t(c.templates.size());
    // All records or none: with 3 templates and a capacity of 2 the count says 3, nothing is
    // copied, and the caller can come back with more room. A negative capacity counts as 0, and a
    // null buffer is short even for no records, which makes it a way to ask for the count.
    if (c.templates.size() > std::size_t(capacity < 0 ? 0 : capacity) || !out_records)
        return VELQUIST_ENROL_SHORT_BUFFER;
    uint8_t* out = static_cast<uint8_t*>(out_records);
    // The records lie back to back, record k at k * RECORD_BYTES, and are copied as bytes, so the
    // caller's buffer needs no alignment.
    for (std::size_t k = 0; k < c.templates.size(); ++k)
        std::memcpy(out + k * velquist::RECORD_BYTES, c.templates[k].record.bytes, velquist::RECORD_BYTES);
    return VELQUIST_ENROL_OK;
}

// Text into the caller's buffer; false (nothing written) when it has too little room.
bool Deliver_Text(const std::string& text, char* out, int64_t capacity, int64_t* out_size) {
    *out_size = int64_t(text.size());
    // An empty text fits anywhere, so a null buffer or a capacity of 0 is accepted here, ahead of
    // the test that would refuse it.
    if (text.empty()) return true;
    // The size has been stored already, so a caller turned away here knows how much room to bring.
    if (!out || capacity < int64_t(text.size())) return false;
    // No zero byte is added; the length is told by out_size alone.
    std::memcpy(out, text.data(), text.size());
    return true;
}

// A plain range test, both ends included. It has to come before a caller's number is cast to
// InputFormat.
bool Known_Format(int32_t format) { return format >= VELQUIST_FORMAT_AUTO && format <= VELQUIST_FORMAT_RECORDS; }

// The study's choices of a VelquistMapping; false for a value of none.
bool Mapping_Of(const VelquistMapping* given, velquist::MappingOptions* out) {
    *out = velquist::DEFAULT_MAPPING;
    // No mapping given means the defaults, which are already in out.
    if (!given) return true;
    // The casts at the end of this function turn header numbers into enumerators without a table.
    // These asserts stop the build if the two numberings drift apart.
    static_assert(int(velquist::DirectionChoice::NEGATED) == VELQUIST_ANGLES_NEGATED &&
                      int(velquist::DirectionChoice::AS_STORED) == VELQUIST_ANGLES_STORED &&
                      int(velquist::DirectionChoice::OPPOSITE) == VELQUIST_ANGLES_OPPOSITE,
                  "the angles by their header values");
    static_assert(int(velquist::OriginChoice::TOP_LEFT) == VELQUIST_ORIGIN_CORNER &&
                      int(velquist::OriginChoice::CENTRE) == VELQUIST_ORIGIN_CENTRE,
                  "the origins by their header values");
    static_assert(int(velquist::SelectionChoice::QUALITY_THEN_CENTRE) == VELQUIST_KEEP_QUALITY_CENTRAL &&
                      int(velquist::SelectionChoice::BY_QUALITY) == VELQUIST_KEEP_QUALITY &&
                      int(velquist::SelectionChoice::RECORD_ORDER) == VELQUIST_KEEP_FIRST &&
                      int(velquist::SelectionChoice::NEAREST_CENTRE) == VELQUIST_KEEP_CENTRAL,
                  "the selections by their header values");
    // The fields are plain integers from the caller, so both ends are tested before they become
    // enumerators. On false, out still holds the defaults, not a mixture of the two.
    if (given->angles < VELQUIST_ANGLES_NEGATED || given->angles > VELQUIST_ANGLES_OPPOSITE ||
        given->origin < VELQUIST_ORIGIN_CORNER || given->origin > VELQUIST_ORIGIN_CENTRE ||
        given->keep < VELQUIST_KEEP_QUALITY_CENTRAL || given->keep > VELQUIST_KEEP_CENTRAL)
        return false;
    *out = velquist::MappingOptions{velquist::DirectionChoice(given->angles), velquist::OriginChoice(given->origin),
                                    velquist::SelectionChoice(given->keep)};
    return true;
}

// A conversion in one block of its own, freed by one free(): the public
// struct, the name and note pointers, the records, then the texts.
VelquistConversion* Conversion_Block(const velquist::Conversion& c, int32_t format) {
    // Two passes over the same strings: the first adds up the bytes, the second copies. Both must
    // count a text the same way, or the copying runs past the block.
    const std::size_t count = c.templates.size(), notes = c.notes.size();
    // A text takes its length plus one for the zero byte, so the error "bad" takes 4. The error is
    // stored even when empty, which leaves out->error pointing at a valid empty string after a
    // good conversion.
    std::size_t text_bytes = c.error.size() + 1;
    for (const velquist::EnrolledTemplate& t : c.templates) text_bytes += t.name.size() + 1;
    for (const std::string& n : c.notes) text_bytes += n.size() + 1;
    const std::size_t pointers_at = sizeof(VelquistConversion);
    // With 2 templates, 1 note and 8-byte pointers, the records begin 24 bytes after the struct
    // and the texts 2 * RECORD_BYTES after that.
    const std::size_t records_at = pointers_at + (count + notes) * sizeof(const char*);
    const std::size_t texts_at = records_at + count * velquist::RECORD_BYTES;
    // malloc aligns the block's start, and the pointers begin right after the struct, so the
    // struct's size must be a multiple of their alignment.
    static_assert(sizeof(VelquistConversion) % alignof(const char*) == 0, "the pointers follow aligned");
    // Taken with malloc because Velquist_Conversion_Free gives the whole block back with a single
    // free.
    char* const block = static_cast<char*>(std::malloc(texts_at + text_bytes));
    if (!block) return nullptr;
    VelquistConversion* const out = reinterpret_cast<VelquistConversion*>(block);
    const char** const names = reinterpret_cast<const char**>(block + pointers_at);
    // Names and notes share one run of pointers: the first note's pointer stands right after the
    // last name's.
    const char** const note_texts = names + count;
    char* text = block + texts_at;
    // Appends a text with its zero byte at the cursor, moves the cursor past it and returns where
    // the text starts. The lambda holds the cursor by reference, so successive calls fill the text
    // area from front to back.
    const auto put = [&text](const std::string& s) {
        const char* at = text;
        std::memcpy(text, s.c_str(), s.size() + 1);
        text += s.size() + 1;
        return at;
    };
    // Record k and names[k] belong to the same template, so a caller can walk both with one index.
    for (std::size_t k = 0; k < count; ++k) {
        std::memcpy(block + records_at + k * velquist::RECORD_BYTES, c.templates[k].record.bytes,
                    velquist::RECORD_BYTES);
        names[k] = put(c.templates[k].name);
    }
    for (std::size_t k = 0; k < notes; ++k) note_texts[k] = put(c.notes[k]);
    out->format = format;
    out->count = int32_t(count);
    out->records = block + records_at;
    out->names = names;
    out->note_count = int32_t(notes);
    out->notes = note_texts;
    // The error goes in last and takes up the rest of the text bytes counted above.
    out->error = put(c.error);
    return out;
}

}  // namespace

namespace velquist {
namespace {

// The explanation of one comparison (Velquist_Explain): the stage reports of
// the comparison Velquist_Scores runs.
VelquistMinutia Public(const Minutia& m) {
    return VelquistMinutia{m.x, m.y, m.direction, m.kind, int32_t(m.feature_word)};
}

// Keeps the order of the set, so a position in out is the index that Recorder::Index works out
// from a pointer. There is no bound here: out needs room for set.count entries.
void Copy_Minutiae(const MinutiaSet& set, VelquistMinutia* out, int32_t* count) {
    for (int j = 0; j < set.count; ++j) out[j] = Public(set.minutiae[j]);
    *count = set.count;
}

// Copies each stage's result out as indices and values while the pointers
// of the matcher's state are valid.
struct Recorder final : ComparisonSink {
    // The caller's struct, cleared by Explain_Comparison before the comparison starts. The
    // callbacks fill in what their stage has found, so a comparison that stops early leaves the
    // later fields at zero.
    VelquistExplanation& out;
    explicit Recorder(VelquistExplanation& o) : out(o) {}

    // The distance from the start of that side's array: a pointer to the fourth minutia gives 3. m
    // must point into the side that probe names, since subtracting pointers into different arrays
    // has no meaning.
    int Index(const MatcherState& st, const Minutia* m, bool probe) const {
        return int(m - (probe ? st.probe.minutiae.minutiae : st.gallery.minutiae.minutiae));
    }
    // Works for the entries of st.consistent too, because they point into st.matches rather than
    // hold copies.
    int Correspondence_Of(const MatcherState& st, const PairMatch* m) const { return int(m - st.matches.matches); }

    // Translation copies the same gallery array again at its own stage, so what this callback saw
    // has to be kept apart, in out.record.
    void Decoded(const MatcherState& st) override {
        Copy_Minutiae(st.gallery.minutiae, out.record, &out.record_count);
        out.centre_x = st.gallery.centre_x;
        out.centre_y = st.gallery.centre_y;
    }
    void Neighbour_Pairs(const MatcherState& st) override {
        out.pair_count = st.gallery.pair_count;
        // The pairs keep their order, because a correspondence refers to its gallery pair by
        // position: its index into st.gallery.records is also the index into out.pairs.
        for (int g = 0; g < st.gallery.pair_count; ++g) {
            const MinutiaPair& p = st.gallery.records[g];
            out.pairs[g] = VelquistPair{Index(st, p.end_a, false), Index(st, p.end_b, false), p.length,
                                        p.line_direction};
        }
    }
    // Writes whole entries with both flags at 0. Translation and Scored later set those flags in
    // the entries made here, so this has to come before them.
    void Correspondences(const MatcherState& st, const int32_t*) override {
        out.correspondence_count = st.matches.count;
        for (int c = 0; c < st.matches.count; ++c) {
            // The two pairs of a match belong to different sides: the ends of probe_pair are
            // numbered in the probe's minutiae, those of gallery_pair in the record's.
            const PairMatch& m = st.matches.matches[c];
            out.correspondences[c] = VelquistCorrespondence{
                Index(st, m.probe_pair->end_a, true), Index(st, m.probe_pair->end_b, true),
                Index(st, m.gallery_pair->end_a, false), Index(st, m.gallery_pair->end_b, false),
                int32_t(m.gallery_pair - st.gallery.records), m.weight, 0, 0};
        }
    }
    void Rotation(const MatcherState&, int rotation) override { out.rotation = rotation; }
    void Translation(const MatcherState& st, int32_t shift_x, int32_t shift_y) override {
        out.shift_x = shift_x;
        out.shift_y = shift_y;
        // Takes the count that Copy_Minutiae insists on storing; it is not kept, and record_count
        // stays as Decoded set it.
        int32_t moved = 0;
        Copy_Minutiae(st.gallery.minutiae, out.record_moved, &moved);
        out.consistent_count = st.consistent.count;
        // The consistent entries are a selection of the matches. If they point at matches 0, 2 and
        // 5, those three correspondences are flagged and the others stay at 0.
        for (int c = 0; c < st.consistent.count; ++c)
            out.correspondences[Correspondence_Of(st, st.consistent.entries[c])].consistent = 1;
    }
    // accepted holds positions in the consistent list, not in the matches, so the lookup takes two
    // steps. With consistent entries at matches 0, 2 and 5, an accepted value of 1 flags
    // correspondence 2.
    void Scored(const MatcherState& st, const int16_t* accepted, int accepted_count, int32_t raw) override {
        // Replaces the provisional value that Explain_Comparison stored before the match; no other
        // callback touches reached.
        out.reached = VELQUIST_EXPLAIN_SCORED;
        out.raw_score = raw;
        out.accepted_count = accepted_count;
        for (int k = 0; k < accepted_count; ++k)
            out.correspondences[Correspondence_Of(st, st.consistent.entries[accepted[k]])].accepted = 1;
    }
};

// Fills out (cleared first); false when the work area cannot be had.
bool Explain_Comparison(const TemplateRecord& probe, const TemplateRecord& record, VelquistExplanation& out) {
    // The callbacks may not all run, so whatever a stage does not reach must already read as zero.
    std::memset(&out, 0, sizeof out);
    // calloc hands out the area zeroed and reports failure as null, not by throwing;
    // Velquist_Explain has no try block around this call.
    WorkArea* const work = static_cast<WorkArea*>(std::calloc(1, WORK_AREA_BYTES));
    if (!work) return false;
    // The comparison of Velquist_Scores' first record: the probe prepared, then the record matched.
    const bool usable = Prepare_Match_Probe(*work, probe) != 0;
    // A reference into the work area: it must not be used once work has been freed.
    const MatcherState& st = work->matcher.state;
    MinutiaSet decoded;
    // The probe is decoded separately for the report. If it does not decode, probe_count stays 0
    // and the explanation goes on.
    if (Decode_Template(probe, decoded) == 0) Copy_Minutiae(decoded, out.probe, &out.probe_count);
    out.probe_records = st.probe.record_count;
    // Has to be stored before Match_Record runs, since Recorder::Scored overwrites it with the
    // scored stage. Stored afterwards, it would hide that the comparison got through.
    out.reached = usable ? VELQUIST_EXPLAIN_RECORD_UNUSABLE : VELQUIST_EXPLAIN_PROBE_UNUSABLE;
    Recorder recorder(out);
    // Run even for an unusable probe, so the score reported is whatever the matcher gives in that
    // case too. The recorder is called from inside this call, while the state its pointers lead
    // into is still there.
    const int32_t raw = Match_Record(*work, record, &recorder);
    std::free(work);
    // Stored here as well as in Scored, so the raw score is filled in when the comparison ended
    // before that stage.
    out.raw_score = raw;
    out.score = Capped_Score(raw);
    return true;
}

// What a record holds (Velquist_Explain_Record): its descriptor entries
// unpacked as Pack_Descriptor packs them, and its neighbour pairs as a
// comparison builds them for the gallery's record. False when the scratch
// cannot be had.
bool Explain_Record(const TemplateRecord& record, VelquistRecordExplanation& out) {
    // The descriptors here and the pairs in Recorder are written into fixed arrays of the public
    // structs without a further bound, so the header's sizes have to agree with the engine's.
    static_assert(VELQUIST_MAX_DESCRIPTORS == MAX_STORED_DESCRIPTORS && VELQUIST_MAX_PAIRS == MAX_PAIRS,
                  "the header's room is the engine's");
    std::memset(&out, 0, sizeof out);
    // The first byte of the descriptor block is the number of entries.
    const int m = record.bytes[DESCRIPTOR_BLOCK_OFFSET];
    // The count is reported as stored, even above the limit. In that case no entry is unpacked,
    // and the caller can see why from the number.
    out.descriptor_count = m;
    // The count comes from the record's bytes, so it is held against the limit before it is used
    // to index out.descriptors.
    if (m <= MAX_STORED_DESCRIPTORS) {
        for (int i = 0; i < m; ++i) {
            const uint8_t* e =
                record.bytes + DESCRIPTOR_BLOCK_OFFSET + DESCRIPTOR_ENTRIES_OFFSET + PACKED_DESCRIPTOR_BYTES * i;
            // The first two bytes, low byte first, hold three 5-bit values from the bottom up,
            // with the top bit left over. Bytes 0x41 0x0C make w = 0x0C41, which gives 1, 2 and 3.
            const unsigned w = unsigned(e[0]) | unsigned(e[1]) << 8;
            // The other two triples are 4-bit halves and do not follow the byte order: the second
            // comes from the high half of byte 3 and both halves of byte 4, the third from byte 2
            // and the low half of byte 3. Bytes 2 to 4 of 0x21 0x43 0x65 give 4, 5, 6 for the
            // second and 1, 2, 3 for the third.
            out.descriptors[i] = VelquistDescriptor{
                {int32_t(w & 31u), int32_t((w >> 5) & 31u), int32_t((w >> 10) & 31u)},
                {int32_t(e[3] >> 4), int32_t(e[4] & 15u), int32_t(e[4] >> 4)},
                {int32_t(e[2] & 15u), int32_t(e[2] >> 4), int32_t(e[3] & 15u)},
                int32_t(e[PACKED_DIRECTION_BYTE])};
        }
    }
    // The nothrow form gives null where plain new would throw. The exported caller has no try
    // block, so running out of memory has to come back as false.
    std::unique_ptr<MinutiaSet> set(new (std::nothrow) MinutiaSet);
    if (!set) return false;
    // Not a failure of the call: the descriptors are already unpacked, and decodes = 0 with no
    // pairs tells the caller that the minutiae could not be read.
    if (Decode_Template(record, *set) != 0) return true;
    out.decodes = 1;
    std::unique_ptr<NeighbourScratch> scratch(new (std::nothrow) NeighbourScratch);
    std::unique_ptr<MinutiaPair[]> pairs(new (std::nothrow) MinutiaPair[MAX_PAIRS]);
    if (!scratch || !pairs) return false;
    // Only the number of pairs goes out; the pairs themselves live in a buffer that is dropped on
    // return.
    out.pair_count = Build_Neighbour_Pairs(*set, pairs.get(), GALLERY_LAYOUT, *scratch);
    return true;
}

// The steady clock does not jump when the system time is set. The result keeps fractions: 1500
// microseconds give 1.5.
double Milliseconds_Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The indexed scan's phases one by one (Velquist_Explain_Search), through
// the same seam as the search: VELQUIST_ENROL_* status.
int32_t Explain_Search(const TemplateRecord& probe, const TemplateRecord* gallery, int32_t n, int32_t* pre_score,
                       int32_t* order, int32_t* score, VelquistSearchPhases& out) {
    std::memset(&out, 0, sizeof out);
    WorkArea* const work = static_cast<WorkArea*>(std::calloc(1, WORK_AREA_BYTES));
    // n is at least 1, tested by Velquist_Explain_Search, so the cast to an unsigned size cannot
    // wrap.
    std::unique_ptr<int32_t[]> keys(new (std::nothrow) int32_t[std::size_t(n)]);
    // One branch serves either failure, as free accepts null when it was the work area that could
    // not be had.
    if (!work || !keys) {
        std::free(work);
        return VELQUIST_ENROL_NO_MEMORY;
    }
    // -1 marks a record that was not compared. It is filled in before the probe is tried, so score
    // is defined even when the probe does not decode; pre_score and order are left untouched then.
    for (int32_t k = 0; k < n; ++k) score[k] = -1;
    auto start = std::chrono::steady_clock::now();
    // Zero is success here, the other way round from Prepare_Match_Probe, whose nonzero result
    // means a usable probe.
    if (Prepare_PreScore_Probe(*work, probe) != 0) {
        std::free(work);
        return VELQUIST_ENROL_PROBE_UNDECODABLE;
    }
    out.descriptors_ms = Milliseconds_Since(start);
    out.descriptors = PreScore_Probe_Descriptors(*work);
    start = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < n; ++k) pre_score[k] = PreScore_Record(*work, gallery[k]);
    out.pre_scores_ms = Milliseconds_Since(start);
    start = std::chrono::steady_clock::now();
    // pre_score is also the caller's result and has to stay in gallery order. The time of this
    // copy counts towards order_ms.
    std::memcpy(keys.get(), pre_score, sizeof(int32_t) * std::size_t(n));   // the sort may rewrite its keys
    Order_Candidates(*work, keys.get(), order, n);
    out.order_ms = Milliseconds_Since(start);
    start = std::chrono::steady_clock::now();
    // Inside the timed span, so comparisons_ms covers preparing the probe for matching as well as
    // the comparisons.
    Prepare_Match_Probe(*work, probe);
    // order holds gallery indices, and the scores go back to gallery positions: if order starts 3,
    // 0, then score[3] is filled first and score[0] next. Records beyond the first CANDIDATE_LIMIT
    // keep their -1. These are the matcher's raw values, without the Capped_Score that
    // Explain_Comparison applies.
    for (int32_t i = 0; i < CANDIDATE_LIMIT && i < n; ++i) score[order[i]] = Match_Record(*work, gallery[order[i]]);
    out.comparisons_ms = Milliseconds_Since(start);
    std::free(work);
    return VELQUIST_ENROL_OK;
}

}  // namespace
}  // namespace velquist

// Per record its gallery side and its packed descriptor block (all that a
// search reads of a record), and the workers that search them; read only
// after Velquist_Gallery_Prepare returns.
struct VelquistGallery {
    // The length of both arrays below; element k of either one belongs to record k of the gallery
    // that was prepared.
    int32_t count = 0;
    std::unique_ptr<velquist::PackedGallerySide[]> sides;
    std::unique_ptr<velquist::PreScoreBlock[]> blocks;
    // Members are destroyed in reverse order, so as the last one the pool goes first, while the
    // arrays its workers search still exist. Keep it last.
    mutable velquist::WorkerPool pool;   // searching a gallery changes nothing else of it
};
static_assert(sizeof(velquist::PackedGallerySide) + sizeof(velquist::PreScoreBlock) == VELQUIST_GALLERY_RECORD_BYTES,
              "the header states the bytes a prepared gallery keeps per record");

extern "C" {

// Checks the caller's wide values, narrows them into the engine's form and has Write_Record build
// the record in the caller's buffer. A refusal names the reason in message, with the minutia's
// index, counted from 0, when one is to blame.
VELQUIST_ENROL_API int32_t Velquist_Write_Record(const VelquistMinutia* minutiae, int32_t count, void* out_record,
                                                 char* message, int32_t message_bytes) {
    // Null minutiae are let through with a count of 0 or less: that call ends in Write_Record's
    // verdict on an empty set rather than in a bad argument.
    if (!out_record || (!minutiae && count > 0)) return VELQUIST_ENROL_BAD_ARGUMENT;
    TemplateRecord& record = *static_cast<TemplateRecord*>(out_record);
    // Cleared before anything can fail, so a refused field below leaves a record of zeros and not
    // what the buffer held before.
    std::memset(&record, 0, sizeof record);
    try {
        // A negative count is handled as 0, while the message at the end still quotes the count as
        // it was given.
        const int32_t n = count < 0 ? 0 : count;
        // One slot more than a record takes, all zeroed. A longer list is copied only this far,
        // yet Write_Record is told the full n, so it has to refuse the count before reading beyond
        // the array.
        velquist::Minutia set[velquist::MAX_MINUTIAE + 1] = {};
        const int32_t copied = n < velquist::MAX_MINUTIAE + 1 ? n : velquist::MAX_MINUTIAE + 1;
        // Values beyond the fields' widths are caught here, before they are narrowed.
        for (int32_t j = 0; j < copied; ++j) {
            const VelquistMinutia& m = minutiae[j];
            // The check sees the values at full width. After narrowing, a direction of 256 would
            // have become 0 and passed as a valid one.
            const velquist::MinutiaFault fault =
                velquist::Check_Minutia_Fields(m.x, m.y, m.direction, m.kind, m.feature_word);
            // With a count out of range, a faulty field is passed over here, so that Write_Record
            // gets to judge the count first and the message is not about one minutia in a list of
            // the wrong length.
            if (fault != velquist::MINUTIA_VALID && n >= velquist::MIN_MINUTIAE && n <= velquist::MAX_MINUTIAE) {
                // Indexed by the fault's number, so the order must follow MinutiaFault: 1 picks
                // the kind, 4 the direction. Slot 0 stands for a valid minutia and is not used.
                const int64_t fields[] = {0, m.kind, m.x, m.y, m.direction, m.feature_word};   // by fault
                Put_Message("minutia " + std::to_string(j) + ": " + velquist::Minutia_Fault_Message(fault, fields[fault]),
                            message, message_bytes);
                return VELQUIST_ENROL_BAD_INPUT;
            }
            set[j].x = m.x;
            set[j].y = m.y;
            set[j].direction = uint8_t(m.direction);
            set[j].kind = uint8_t(m.kind);
            set[j].feature_word = uint32_t(m.feature_word);
        }
        // Plain new is right here: a failure throws, and the handler below turns it into the
        // status for no memory.
        std::unique_ptr<velquist::RecordWriterScratch> scratch(new velquist::RecordWriterScratch);
        // Stays -1 unless Write_Record lays the fault on one minutia, and that decides whether the
        // message gets an index.
        int32_t bad_index = -1;
        const int32_t status = velquist::Write_Record(set, n, record, *scratch, &bad_index);
        if (status == velquist::RECORD_WRITTEN) {
            Put_Message("", message, message_bytes);
            return VELQUIST_ENROL_OK;
        }
        std::string text = velquist::Record_Write_Status_Text(status);
        if (bad_index >= 0) text = "minutia " + std::to_string(bad_index) + ": " + text;
        // The finished message has the shape "minutia 7: reason (12 minutiae given)", or begins at
        // the reason when no index was set.
        Put_Message(text + " (" + std::to_string(count) + " minutiae given)", message, message_bytes);
        return VELQUIST_ENROL_BAD_INPUT;
    } catch (...) {
        // The exception may have come while the record was partly written, so it is cleared again.
        std::memset(&record, 0, sizeof record);
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

// There is no capacity argument: out_minutiae needs room for as many minutiae as a record can
// hold.
VELQUIST_ENROL_API int32_t Velquist_Decode_Record(const void* record, VelquistMinutia* out_minutiae,
                                                  int32_t* out_count, char* message, int32_t message_bytes) {
    if (!record || !out_minutiae || !out_count) return VELQUIST_ENROL_BAD_ARGUMENT;
    const TemplateRecord& r = *static_cast<const TemplateRecord*>(record);
    *out_count = 0;
    // Decoded into a set of its own first, so a malformed record leaves out_minutiae untouched and
    // the count at 0.
    velquist::MinutiaSet set;
    if (velquist::Decode_Template(r, set) != 0) {
        try {
            Put_Message(velquist::Malformed_Reason(r), message, message_bytes);
        } catch (...) {
            Put_Message("malformed record", message, message_bytes);
        }
        return VELQUIST_ENROL_BAD_INPUT;
    }
    for (int32_t j = 0; j < set.count; ++j) {
        const velquist::Minutia& m = set.minutiae[j];
        out_minutiae[j] = VelquistMinutia{m.x, m.y, m.direction, m.kind, int32_t(m.feature_word)};
    }
    *out_count = set.count;
    // Empties the message, so a buffer used for several records does not keep the reason of an
    // earlier one.
    Put_Message("", message, message_bytes);
    return VELQUIST_ENROL_OK;
}

VELQUIST_ENROL_API int32_t Velquist_Convert(const void* bytes, int64_t size, int32_t format, const char* source,
                                            void* out_records, int32_t capacity, int32_t* out_count,
                                            char* message, int32_t message_bytes) {
    // A null pointer is accepted for a size of 0. A negative size must be stopped here, as the
    // cast to std::size_t below would make it enormous.
    if ((!bytes && size > 0) || size < 0 || !out_count || !Known_Format(format)) return VELQUIST_ENROL_BAD_ARGUMENT;
    *out_count = 0;
    try {
        velquist::Conversion c;
        // source stands where Velquist_Convert_Input passes its path; a caller without a name for
        // its bytes gets "input".
        const bool ok = velquist::Convert_Bytes(static_cast<const uint8_t*>(bytes), std::size_t(size),
                                                velquist::InputFormat(format), source ? source : "input", c);
        return Deliver(c, ok, out_records, capacity, out_count, message, message_bytes);
    } catch (...) {
        *out_count = 0;
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

// The counterpart of Velquist_Convert for a path, with the same rules for records, count and
// message. Neither takes a mapping; that choice belongs to Velquist_Convert_Input.
VELQUIST_ENROL_API int32_t Velquist_Convert_File(const char* path, int32_t format, void* out_records,
                                                 int32_t capacity, int32_t* out_count, char* message,
                                                 int32_t message_bytes) {
    if (!path || !out_count || !Known_Format(format)) return VELQUIST_ENROL_BAD_ARGUMENT;
    *out_count = 0;
    try {
        velquist::Conversion c;
        const bool ok = velquist::Convert_File(path, velquist::InputFormat(format), c);
        return Deliver(c, ok, out_records, capacity, out_count, message, message_bytes);
    } catch (...) {
        *out_count = 0;
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

// Reads, converts and returns everything in one block that the caller frees with
// Velquist_Conversion_Free. A refused input also yields a block, with the reason in its error
// field, so it has to be freed after BAD_INPUT as well as after OK.
VELQUIST_ENROL_API int32_t Velquist_Convert_Input(const char* path, int32_t format, const VelquistMapping* mapping,
                                                  VelquistConversion** out) {
    // Cleared ahead of the argument checks, so any other status leaves the caller with null.
    if (out) *out = nullptr;
    velquist::MappingOptions options;
    if (!path || !out || !Known_Format(format) || !Mapping_Of(mapping, &options)) return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        velquist::Conversion c;
        std::vector<uint8_t> bytes;
        bool ok = velquist::Read_Input_File(path, bytes, c.error);
        // The format to report. It differs from the one asked for only when that was AUTO and
        // there were bytes to examine; an unreadable or empty file is reported as AUTO.
        int32_t read_as = format;
        if (ok) {
            if (format == VELQUIST_FORMAT_AUTO && !bytes.empty())
                read_as = int32_t(velquist::Detect_Input_Format(path, bytes.data(), bytes.size()));
            // The conversion is given the format as asked, AUTO included; the detected one is for
            // the report alone.
            ok = velquist::Convert_Bytes(bytes.data(), bytes.size(), velquist::InputFormat(format), path, options, c);
        }
        *out = Conversion_Block(c, read_as);
        // No memory for the block outranks the outcome of the conversion, since without a block
        // neither records nor reason can be handed over.
        if (!*out) return VELQUIST_ENROL_NO_MEMORY;
        return ok ? VELQUIST_ENROL_OK : VELQUIST_ENROL_BAD_INPUT;
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

// One free releases the records, names, notes and error together, so no pointer taken from the
// conversion may be used afterwards. Null is accepted.
VELQUIST_ENROL_API void Velquist_Conversion_Free(VelquistConversion* conversion) { std::free(conversion); }

VELQUIST_ENROL_API const char* Velquist_Format_Name(int32_t format) {
    return Known_Format(format) ? velquist::Input_Format_Name(velquist::InputFormat(format)) : nullptr;
}

// out_scores needs gallery_count entries. An empty gallery is a bad argument here, not a search
// without results.
VELQUIST_ENROL_API int32_t Velquist_Scores(const void* probe, const void* gallery, int32_t gallery_count,
                                           int32_t* out_scores) {
    if (!probe || !gallery || !out_scores || gallery_count < 1) return VELQUIST_ENROL_BAD_ARGUMENT;
    return velquist::Compute_Match_Scores(*static_cast<const TemplateRecord*>(probe),
                                          static_cast<const TemplateRecord*>(gallery), gallery_count, out_scores)
               ? VELQUIST_ENROL_OK
               : VELQUIST_ENROL_NO_MEMORY;
}

VELQUIST_ENROL_API int32_t Velquist_PreScores(const void* probe, const void* gallery, int32_t gallery_count,
                                              int32_t* out_scores) {
    if (!probe || !gallery || !out_scores || gallery_count < 1) return VELQUIST_ENROL_BAD_ARGUMENT;
    switch (velquist::Compute_PreScores(*static_cast<const TemplateRecord*>(probe),
                                        static_cast<const TemplateRecord*>(gallery), gallery_count, out_scores)) {
        case velquist::PRESCORES_DONE: return VELQUIST_ENROL_OK;
        case velquist::PRESCORES_NO_MEMORY: return VELQUIST_ENROL_NO_MEMORY;
        case velquist::PRESCORES_PROBE_UNDECODABLE: return VELQUIST_ENROL_PROBE_UNDECODABLE;
    }
    // Reached only if the result matches none of the cases above.
    return VELQUIST_ENROL_NO_MEMORY;
}

// Passes the arguments on unchecked and returns Search_Parallel's status unchanged, so the
// engine's status numbers have to be the header's.
VELQUIST_ENROL_API int32_t Velquist_Search_Parallel(const void* probe, const void* gallery, int32_t gallery_count,
                                                    uint32_t level, int32_t* out_indices, int32_t* out_count,
                                                    int32_t threads) {
    try {
        // The gallery as plain records, with no prepared sides or blocks. The prepared searches
        // fill the same struct the other way round, with null for the records.
        const velquist::SearchGallery g{static_cast<const TemplateRecord*>(gallery), nullptr, nullptr, gallery_count};
        return velquist::Search_Parallel(static_cast<const TemplateRecord*>(probe), g, level, out_indices,
                                         out_count, threads, velquist::Library_Pool(),
                                         velquist::PLATFORM_ALLOCATOR);
    } catch (...) {
        // Taking a lock or starting a thread can throw as well as running out of memory; all of it
        // is reported as this one status.
        return VELQUIST_ENROL_NO_MEMORY;   // a lock or a thread the system refused
    }
}

VELQUIST_ENROL_API int32_t Velquist_Gallery_Prepare(const void* gallery, int32_t gallery_count, int32_t threads,
                                                    VelquistGallery** out) {
    if (out) *out = nullptr;
    // threads may be 0 but not negative. The upper bound on the count also comes before the
    // allocations, which grow with it.
    if (!gallery || !out || gallery_count < 1 || gallery_count > velquist::MAX_GALLERY || threads < 0)
        return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        // Held by a unique_ptr until release at the end, so a failure on the way frees the arrays
        // and the pool and leaves *out null.
        std::unique_ptr<VelquistGallery> g(new VelquistGallery);
        g->count = gallery_count;
        g->sides.reset(new velquist::PackedGallerySide[std::size_t(gallery_count)]);
        g->blocks.reset(new velquist::PreScoreBlock[std::size_t(gallery_count)]);
        // Uses the gallery's own pool, the same one its later searches run on.
        if (!velquist::Prepare_Gallery_Sides(static_cast<const TemplateRecord*>(gallery), gallery_count,
                                             g->sides.get(), g->blocks.get(), threads, g->pool))
            return VELQUIST_ENROL_NO_MEMORY;
        *out = g.release();
        return VELQUIST_ENROL_OK;
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

VELQUIST_ENROL_API int32_t Velquist_Gallery_Search(const VelquistGallery* g, const void* probe, uint32_t level,
                                                   int32_t* out_indices, int32_t* out_count, int32_t threads) {
    // Only g is tested here, because it is dereferenced right below; the other arguments go on to
    // Search_Parallel as given.
    if (!g) return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        const velquist::SearchGallery s{nullptr, g->sides.get(), g->blocks.get(), g->count};
        return velquist::Search_Parallel(static_cast<const TemplateRecord*>(probe), s, level, out_indices,
                                         out_count, threads, g->pool, velquist::PLATFORM_ALLOCATOR);
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

// Ends the pool along with the arrays, so no search on this gallery may still be running. Deleting
// null does nothing.
VELQUIST_ENROL_API void Velquist_Gallery_Free(VelquistGallery* g) { delete g; }

// The returned status speaks for the run as a whole: done, or out of memory. The three output
// arrays are required even for 0 probes, though probes itself may be null then.
VELQUIST_ENROL_API int32_t Velquist_Gallery_Search_Many(const VelquistGallery* g, const void* probes,
                                                        int32_t probe_count, uint32_t level, int32_t* out_status,
                                                        int32_t* out_counts, int32_t* out_indices, int32_t threads) {
    if (!g || (!probes && probe_count > 0) || probe_count < 0 || threads < 0 || !out_status || !out_counts ||
        !out_indices)
        return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        const velquist::SearchGallery s{nullptr, g->sides.get(), g->blocks.get(), g->count};
        return velquist::Search_Many(static_cast<const TemplateRecord*>(probes), probe_count, s, level, out_status,
                                     out_counts, out_indices, threads, g->pool)
                   ? VELQUIST_ENROL_OK
                   : VELQUIST_ENROL_NO_MEMORY;
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

// Callers of Velquist_Prepare_Records see the prepared forms only as bytes and allocate them by
// these header constants. A type that changes size or alignment must stop the build rather than
// overrun their buffers.
static_assert(sizeof(velquist::PackedGallerySide) == VELQUIST_PREPARED_SIDE_BYTES &&
                  sizeof(velquist::PreScoreBlock) == VELQUIST_PREPARED_BLOCK_BYTES &&
                  alignof(velquist::PreScoreBlock) == VELQUIST_PREPARED_BLOCK_ALIGN &&
                  alignof(velquist::PackedGallerySide) == VELQUIST_PREPARED_SIDE_ALIGN,
              "the header states the prepared forms' sizes and alignment");

namespace {
// The addresses are tested because the buffers are then used as typed arrays. With an alignment of
// 64, say, address 128 passes and 136 leaves 8 and fails. Null passes as well, so callers test for
// it separately.
bool Aligned(const void* sides, const void* blocks) {
    return reinterpret_cast<std::uintptr_t>(sides) % VELQUIST_PREPARED_SIDE_ALIGN == 0 &&
           reinterpret_cast<std::uintptr_t>(blocks) % VELQUIST_PREPARED_BLOCK_ALIGN == 0;
}
}  // namespace

// Does the work of Velquist_Gallery_Prepare into buffers the caller owns, on the library's shared
// pool. Both need room for count elements.
VELQUIST_ENROL_API int32_t Velquist_Prepare_Records(const void* records, int32_t count, int32_t threads,
                                                    void* out_sides, void* out_blocks) {
    if (!records || !out_sides || !out_blocks || !Aligned(out_sides, out_blocks) || count < 1 ||
        count > velquist::MAX_GALLERY || threads < 0)
        return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        return velquist::Prepare_Gallery_Sides(static_cast<const TemplateRecord*>(records), count,
                                               static_cast<velquist::PackedGallerySide*>(out_sides),
                                               static_cast<velquist::PreScoreBlock*>(out_blocks), threads,
                                               velquist::Library_Pool())
                   ? VELQUIST_ENROL_OK
                   : VELQUIST_ENROL_NO_MEMORY;
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

// Searches the arrays filled by Velquist_Prepare_Records. The two must come from the same records
// in the same order, and count must not exceed what was prepared; nothing here can check that.
VELQUIST_ENROL_API int32_t Velquist_Search_Prepared(const void* probe, const void* sides, const void* blocks,
                                                    int32_t count, uint32_t level, int32_t* out_indices,
                                                    int32_t* out_count, int32_t threads) {
    if (!sides || !blocks || !Aligned(sides, blocks)) return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        const velquist::SearchGallery s{nullptr, static_cast<const velquist::PackedGallerySide*>(sides),
                                        static_cast<const velquist::PreScoreBlock*>(blocks), count};
        return velquist::Search_Parallel(static_cast<const TemplateRecord*>(probe), s, level, out_indices,
                                         out_count, threads, velquist::Library_Pool(),
                                         velquist::PLATFORM_ALLOCATOR);
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

// Merges the reports into pairs and, on request, gathers the pairs into connected groups. The
// outputs carry no capacities, so the caller has to provide enough room beforehand.
VELQUIST_ENROL_API int32_t Velquist_Dedupe_Merge(const VelquistReport* reports, int64_t report_count,
                                                 VelquistDuplicate* out_pairs, int64_t* out_pair_count,
                                                 int64_t* out_members, int64_t* out_group_ends,
                                                 int64_t* out_group_count) {
    // Counts the group outputs given. They make sense only together, so 0 and 3 are accepted, 1
    // and 2 refused.
    const int groups_asked = (out_members != nullptr) + (out_group_ends != nullptr) + (out_group_count != nullptr);
    if (report_count < 0 || (!reports && report_count > 0) || !out_pairs || !out_pair_count ||
        (groups_asked != 0 && groups_asked != 3))
        return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        std::vector<std::pair<int64_t, int64_t>> given(static_cast<std::size_t>(report_count));
        for (int64_t i = 0; i < report_count; ++i) given[std::size_t(i)] = {reports[i].probe, reports[i].found};
        const std::vector<std::pair<int64_t, int64_t>> pairs = velquist::Merge_Reports(std::move(given));
        std::vector<std::vector<int64_t>> groups;
        // Built before the first output is written. Nothing after this allocates, so running out
        // of memory leaves the caller's arrays as they were.
        if (groups_asked) groups = velquist::Connected_Groups(pairs);
        for (std::size_t i = 0; i < pairs.size(); ++i) out_pairs[i] = VelquistDuplicate{pairs[i].first, pairs[i].second};
        *out_pair_count = int64_t(pairs.size());
        if (groups_asked) {
            int64_t at = 0;
            // The groups are laid end to end, with the position after each one's last member as
            // its end. Groups {4, 9} and {2, 5, 7} give members 4 9 2 5 7 and ends 2 and 5; group
            // g starts at the end before it, or at 0 for the first.
            for (std::size_t g = 0; g < groups.size(); ++g) {
                for (int64_t m : groups[g]) out_members[at++] = m;
                out_group_ends[g] = at;
            }
            *out_group_count = int64_t(groups.size());
        }
        return VELQUIST_ENROL_OK;
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

VELQUIST_ENROL_API int32_t Velquist_Core_Count(void) { return velquist::Core_Count(); }

// Tells two refusals apart: BAD_ARGUMENT for a name that is not known, BAD_INPUT for a known form
// that does not run here.
VELQUIST_ENROL_API int32_t Velquist_Use_Kernel_Form(const char* name) {
    if (!name) return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        switch (velquist::Choose_Kernel_Form(name)) {
            case velquist::KERNEL_CHOSEN: return VELQUIST_ENROL_OK;
            case velquist::KERNEL_UNKNOWN: return VELQUIST_ENROL_BAD_ARGUMENT;
            case velquist::KERNEL_NOT_RUNNING: return VELQUIST_ENROL_BAD_INPUT;
        }
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
    return VELQUIST_ENROL_BAD_ARGUMENT;
}

VELQUIST_ENROL_API const char* Velquist_Kernel_Form(void) { return velquist::Kernel_Form_In_Use(); }

// The pointer leads into a static string owned by the library: the caller must not free it, and
// later calls return the same one.
VELQUIST_ENROL_API const char* Velquist_Kernel_Forms(void) {
    // The forms that run here do not change while the process runs: made once.
    static const std::string names = [] {
        // Caught inside the initialiser, so the string is set up either way. After a failure it is
        // empty and stays so, as a static is initialised once.
        try {
            return velquist::Running_Kernel_Form_Names();
        } catch (...) {
            return std::string();
        }
    }();
    return names.c_str();
}

// Scores listed pairs of one record array in both directions, out_ab and out_ba each with
// pair_count entries. With no pairs, those two and the list itself may be null.
VELQUIST_ENROL_API int32_t Velquist_Pair_Scores(const void* records, int64_t record_count,
                                                const VelquistDuplicate* pairs, int64_t pair_count, int32_t* out_ab,
                                                int32_t* out_ba, int32_t threads) {
    if (!records || record_count < 0 || pair_count < 0 || threads < 0 ||
        (pair_count > 0 && (!pairs || !out_ab || !out_ba)))
        return VELQUIST_ENROL_BAD_ARGUMENT;
    // All indices are tested before any scoring, so one bad pair refuses the whole call with the
    // outputs untouched. Valid ones run from 0 to record_count - 1.
    for (int64_t i = 0; i < pair_count; ++i)
        if (pairs[i].a < 0 || pairs[i].a >= record_count || pairs[i].b < 0 || pairs[i].b >= record_count)
            return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        // Score_Pairs_Both_Ways takes the two sides as separate arrays, so the list of pairs is
        // split, with pair i at position i in both.
        std::vector<int64_t> a(static_cast<std::size_t>(pair_count)), b(static_cast<std::size_t>(pair_count));
        for (int64_t i = 0; i < pair_count; ++i) {
            a[std::size_t(i)] = pairs[i].a;
            b[std::size_t(i)] = pairs[i].b;
        }
        return velquist::Score_Pairs_Both_Ways(static_cast<const TemplateRecord*>(records), a.data(), b.data(),
                                               pair_count, out_ab, out_ba, threads, velquist::Library_Pool())
                   ? VELQUIST_ENROL_OK
                   : VELQUIST_ENROL_NO_MEMORY;
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

VELQUIST_ENROL_API int32_t Velquist_Name_Text(const char* name, int64_t size, int32_t form, char* out,
                                              int64_t capacity, int64_t* out_size) {
    if (!out_size || size < 0 || (!name && size > 0) || form < VELQUIST_NAME_LINE || form > VELQUIST_NAME_JSON_BYTES)
        return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        // A std::string must not be built from a null pointer, even for 0 bytes, so an empty
        // literal stands in. The length is passed along, so a zero byte inside a name does not end
        // it.
        const std::string given(name ? name : "", std::size_t(size));
        // The last branch needs no test of its own: the range check above leaves only the JSON
        // bytes form.
        const std::string text = form == VELQUIST_NAME_LINE   ? velquist::Name_Line(given)
                                 : form == VELQUIST_NAME_JSON ? velquist::Json_String(given)
                                 : form == VELQUIST_NAME_CSV  ? velquist::Csv_Field(given)
                                                              : velquist::Json_Bytes(given);
        // The name a, tab, b is 3 bytes but 4 in the line form, as the tab becomes a backslash and
        // a t. With a capacity of 3 the call reports a short buffer and an out_size of 4.
        return Deliver_Text(text, out, capacity, out_size) ? VELQUIST_ENROL_OK : VELQUIST_ENROL_SHORT_BUFFER;
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

VELQUIST_ENROL_API int32_t Velquist_Name_From_Line(const char* line, int64_t size, char* out, int64_t capacity,
                                                   int64_t* out_size) {
    if (!out_size || size < 0 || (!line && size > 0)) return VELQUIST_ENROL_BAD_ARGUMENT;
    try {
        std::string name;
        const bool escaped = velquist::Name_From_Line(std::string(line ? line : "", std::size_t(size)), name);
        // The room is tested first, so BAD_INPUT means that the text was delivered in full, namely
        // the line as it stands. A caller may go on to use it as the name.
        if (!Deliver_Text(name, out, capacity, out_size)) return VELQUIST_ENROL_SHORT_BUFFER;
        return escaped ? VELQUIST_ENROL_OK : VELQUIST_ENROL_BAD_INPUT;
    } catch (...) {
        return VELQUIST_ENROL_NO_MEMORY;
    }
}

// An unusable probe or record is not an error here: the status is OK and out->reached tells how
// far the comparison got.
VELQUIST_ENROL_API int32_t Velquist_Explain(const void* probe, const void* record, VelquistExplanation* out) {
    if (!probe || !record || !out) return VELQUIST_ENROL_BAD_ARGUMENT;
    return velquist::Explain_Comparison(*static_cast<const TemplateRecord*>(probe),
                                        *static_cast<const TemplateRecord*>(record), *out)
               ? VELQUIST_ENROL_OK
               : VELQUIST_ENROL_NO_MEMORY;
}

// OK also covers a record that does not decode; out->decodes tells the two apart.
VELQUIST_ENROL_API int32_t Velquist_Explain_Record(const void* record, VelquistRecordExplanation* out) {
    if (!record || !out) return VELQUIST_ENROL_BAD_ARGUMENT;
    return velquist::Explain_Record(*static_cast<const TemplateRecord*>(record), *out) ? VELQUIST_ENROL_OK
                                                                                       : VELQUIST_ENROL_NO_MEMORY;
}

// The three arrays need gallery_count entries. out_pre_scores and out_scores go by gallery
// position, while out_order lists gallery positions.
VELQUIST_ENROL_API int32_t Velquist_Explain_Search(const void* probe, const void* gallery, int32_t gallery_count,
                                                   int32_t* out_pre_scores, int32_t* out_order,
                                                   int32_t* out_scores, VelquistSearchPhases* out) {
    if (!probe || !gallery || !out_pre_scores || !out_order || !out_scores || !out || gallery_count < 1 ||
        gallery_count > VELQUIST_MAX_GALLERY)
        return VELQUIST_ENROL_BAD_ARGUMENT;
    return velquist::Explain_Search(*static_cast<const TemplateRecord*>(probe),
                                    static_cast<const TemplateRecord*>(gallery), gallery_count, out_pre_scores,
                                    out_order, out_scores, *out);
}

// A string literal fixed by the build, so the pointer stays valid and is not the caller's to free.
VELQUIST_ENROL_API const char* velquist_version(void) { return VELQUIST_VERSION; }

}  // extern "C"
