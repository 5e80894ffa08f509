// A store as the server keeps it: its records in memory (LiveGallery) and
// two connections, one for the writes and the reloads (one change at a
// time, under `change`), one for the reads that must not wait behind a
// write. Before each answer the gallery is brought to the store's
// generation, so that a change another process committed is seen; this
// server's own adds and removals change the gallery in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "gallery/store.h"
#include "gallery/live_gallery.h"

namespace velquist {
namespace gallery {

struct ServedStore {
    gallery::Store writer;   // under change
    gallery::Store reader;   // under reading
    std::mutex change;
    std::mutex reading;
    LiveGallery gallery;
    int32_t threads;     // of one search or preparation: 0 every core
    StoreSay say;        // the notes of its writes ("note: upgraded S to format version 2")
    std::atomic<int64_t> reloads{0};   // loads after the first
};

// Opens the store twice (both connections waiting for other writers as
// messages tells) and loads its records; false with the reason. The notes of
// its writes go to messages.say.
bool Open_Served_Store(const std::string& path, int32_t threads, ServedStore& out, std::string& error,
                       const StoreMessages& messages = StoreMessages());
void Close_Served_Store(ServedStore& store);

// Reloads the gallery when the store's generation is not the gallery's.
bool Bring_Up_To_Date(ServedStore& store, std::string& error);

// An add of one record. With unless_duplicate, the search for it at the level
// and the add are one write transaction of the store: the search runs on the
// records as that transaction sees them, and the add happens only when it
// found nothing. Enrolments of this server run one at a time.
struct Enrolment {
    gallery::OneWrite write;         // done, refused (duplicates found) or name_taken
    SearchOutcome duplicates;    // the search, when unless_duplicate
};
bool Enrol(ServedStore& store, const gallery::StoreInput& input, bool unless_duplicate, uint32_t level, Enrolment& out,
           std::string& error);

// Removes the record of an id (out.missing when no record has it).
bool Remove(ServedStore& store, int64_t id, gallery::OneWrite& out, std::string& error);

// Every field of a record as the store holds it now.
bool Find(ServedStore& store, int64_t id, const std::string* name, gallery::StoredFields& out, bool* found,
          std::string& error);

}  // namespace gallery
}  // namespace velquist
