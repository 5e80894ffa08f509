// The store's audit trail: a row in the table `audit` for every record added
// or removed and every write refused inside a write transaction, written in
// that transaction (so it is kept exactly when the write is), with who asked
// for it. Never the record's bytes, nor a token. docs/store.md gives the
// table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gallery/store_connection.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velquist {
namespace gallery {

// Who writes: the program, Python or the server.
enum class AuditActor { PROGRAM, PYTHON, SERVER };
const char* Actor_Word(AuditActor actor);   // "program", "python", "server"

// One entry of the trail, as the table keeps it (and a server's log file
// writes it).
struct AuditEntry {
    int64_t seq = 0;            // the row's number, ascending; 0 for an entry of a log file alone
    std::string time;           // UTC, 'YYYY-MM-DDTHH:MM:SSZ'
    std::string actor;          // "program", "python" or "server"
    std::string client;         // the server's client address; "" for the others
    std::string user;           // the operating-system user of the writing process
    std::string action;         // the command or route: "store add", "POST /v1/records"
    bool has_name = false;
    std::string name;           // the record's name, bytes as stored
    int64_t id = 0;             // the record's id; 0 for none
    std::string outcome;        // "added", "removed", "duplicate", "name_taken", "repeated", "no_record", ...
    int64_t generation = 0;     // the store's generation once the write is done (unchanged by a refusal)
};

// Who asks for a write, given to every add and remove of a record. The rows
// a write keeps are appended to *written when it is not null (valid once the
// write returned true: its transaction committed).
struct AuditWho {
    AuditActor actor = AuditActor::PROGRAM;
    std::string client;                       // the server's client address
    std::string user;                         // empty: the user this process runs as
    std::string action;                       // "store add", "POST /v1/records", ...
    std::vector<AuditEntry>* written = nullptr;
};

// The time now as the trail writes it: UTC 'YYYY-MM-DDTHH:MM:SSZ'.
std::string Utc_Time_Now();

// The name of the user this process runs as (its uid's name; the number
// when it has none).
std::string Process_User();

// The rows of one write transaction, by one who: the first makes the table
// when it is missing and reads the generation; each is one insert.
// generation_step is 1 for a row of a change not yet counted in the
// generation (it is counted before the commit), 0 otherwise. name may be
// null. Ends before the transaction does.
class AuditRows {
public:
    AuditRows(sqlite3* db, const std::string& path, const AuditWho& who);
    ~AuditRows();
    AuditRows(const AuditRows&) = delete;
    AuditRows& operator=(const AuditRows&) = delete;
    bool Add(const std::string* name, int64_t id, const char* outcome, int generation_step, std::string& error);

private:
    sqlite3* db_;
    const std::string& path_;
    const AuditWho& who_;
    sqlite3_stmt* insert_ = nullptr;
    int64_t generation_ = 0;
    std::string time_, user_;
};

// One row in the open write transaction (an AuditRows of one row).
bool Write_Audit_Row(sqlite3* db, const std::string& path, const AuditWho& who, const std::string* name, int64_t id,
                     const char* outcome, int generation_step, std::string& error);

// An add that found its name taken: "repeated" when the record of that id
// holds the very same 512 bytes (a retry of an add that was committed),
// "name_taken" otherwise.
bool Name_Taken_Outcome(sqlite3* db, const std::string& path, int64_t id, const uint8_t* record, const char** outcome,
                        std::string& error);

// The trail, in the order it was written, of the entries at or after since
// (a time as the table writes it; "" for all). *kept is false for a store
// whose writes never kept one (no table yet): out is then empty.
bool Read_Audit(Store& store, const std::string& since, std::vector<AuditEntry>& out, bool* kept,
                std::string& error);

// The time a --since gives, as the table writes times: YYYY-MM-DD,
// YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS, each with an optional Z (UTC).
// False when text is none of these.
bool Audit_Time(const std::string& text, std::string& out);

// What store check says of the trail: state ("12 entries, from generation 3
// to 9", "none kept yet", and the changes counted in the generation that no
// row covers) and problems (a table of another shape, rows that cannot be
// read, a generation above the store's); the rows it read, for a salvage.
void Check_Audit(sqlite3* db, const std::string& path, int64_t generation, std::string& state,
                 std::vector<std::string>& problems, std::vector<AuditEntry>& rows_read);

// Inside the transaction that fills a salvaged store: the rows read by the
// check, with their numbers, and the generation they lead to (the old
// store's), so that the trail goes on where it was.
bool Carry_Audit(sqlite3* db, const std::string& path, const std::vector<AuditEntry>& rows, int64_t generation,
                 std::string& error);

}  // namespace gallery
}  // namespace velquist
