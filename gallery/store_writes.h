// The writes of one record a server makes: each in a write transaction of
// its own, with the caller's step (a search for duplicates, say) inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "gallery/store_audit.h"
#include "gallery/store_connection.h"
#include "gallery/store_files.h"

namespace velquist {
namespace gallery {

// One record written in a write transaction of its own (Begin_Write: the
// write lock, the quick check, an upgrade of a version-1 store): `inside`
// runs in that transaction, before the change, with store.generation read
// there; whatever it reads of the store (with
// Load_Store_Records, say) is the store as the change finds it, since no
// other writer can commit before the change does. It returns false with
// error to stop the write, or sets *refuse to leave the store unchanged.
using InsideWrite = std::function<bool(Store& store, bool* refuse, std::string& error)>;
struct OneWrite {
    bool done;         // committed; store.generation is the store's after it
    bool refused;      // `inside` refused: nothing changed
    bool name_taken;   // an add whose name a record has (id is that record's): nothing changed
    bool missing;      // a removal of an id no record has: nothing changed
    int64_t id;        // the record added or removed
};

// Adds one record unless its name is taken or `inside` refuses: a search and
// the add of what it did not find are one step for every writer of the store.
// Its row of the audit trail, by who ("added", "duplicate" for a refusal of
// `inside`, "name_taken", or "repeated" when the record of that name holds
// the same bytes), is written in its transaction, which then commits.
bool Add_Record_Unless(Store& store, const StoreInput& input, const InsideWrite& inside, const AuditWho& who,
                       OneWrite& out, std::string& error);
// Removes the record of one id, `inside` run first as for an add; its row of
// the audit trail ("removed", with the record's name, "no_record" or
// "refused") as for an add; check_needed as Begin_Write takes it.
bool Remove_Record(Store& store, int64_t id, const InsideWrite& inside, const AuditWho& who, OneWrite& out,
                   std::string& error, const std::function<bool(Store& store)>& check_needed = {});

// The steps of several adds in one write transaction (begun by Begin_Write),
// each seeing those before it: the id of the record holding a name (*found
// false when none does), an insert (its new id), and the end that counts
// each added record in the generation (as that many adds one after another
// would) and commits, rolled back on failure.
bool Name_Holder(Store& store, const std::string& name, int64_t* id, bool* found, std::string& error);
bool Insert_Record(Store& store, const StoreInput& input, int64_t* id, std::string& error);
bool Commit_Adds(Store& store, bool upgraded, int64_t added, std::string& error);

}  // namespace gallery
}  // namespace velquist
