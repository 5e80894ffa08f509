/*
 * Recognises, creates, checks and upgrades the SQLite layout of a store, and computes the checksum
 * kept with a record. The schema is one text, STORE_SCHEMA_SQL, which Schema_Part cuts into named
 * parts; Create_Schema and Upgrade_In_Transaction run those parts in a fixed order. Both work
 * inside a transaction the caller has opened and neither commits nor rolls back, so after false
 * the caller has to roll back.
 */
#include "gallery/store_format.h"

#include <sqlite3.h>

#include <cstddef>

#include "gallery/store_sql.h"
#include "velquist.h"

namespace velquist {
namespace gallery {
namespace {

// zlib's CRC-32 (reflected, polynomial 0xEDB88320), one table lookup a byte.
struct Crc_Table {
    uint32_t entry[256];
    // Entry n is what byte n leaves after eight shifts, low bit first. Entry 128, for instance,
    // shifts down to 1 in seven steps and the eighth turns it into 0xEDB88320.
    Crc_Table() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};

// Inverts crc on the way in and again on the way out, so calls can be chained: start with 0, then
// pass each result to the next call, and the outcome equals one call over the joined bytes.
uint32_t Crc32_Update(uint32_t crc, const uint8_t* bytes, std::size_t n) {
    static const Crc_Table table;
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table.entry[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// 5000 as "5,000".
std::string Thousands_Of(std::size_t n) {
    std::string digits = std::to_string(n);
    // Works from the right, so positions still to be visited don't move: 1234567 becomes 1234,567
    // and then 1,234,567. The test is at > 3, so that 100 gets no leading comma.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

}  // namespace

// Counts bytes, not characters, so a name in multibyte UTF-8 reaches the limit with fewer
// characters. Exactly 4,096 bytes pass and 4,097 are refused.
std::string Name_Refusal(const std::string& name) {
    if (name.empty()) return "the name is empty";
    if (name.size() <= STORE_NAME_MAX_BYTES) return "";
    return "the name has " + Thousands_Of(name.size()) + " bytes; a record's name holds at most " +
           Thousands_Of(STORE_NAME_MAX_BYTES);
}

// Stored checksums depend on this order of name, 0 byte and record, so changing it would make them
// all mismatch. record must point to VELQUIST_RECORD_BYTES readable bytes.
uint32_t Record_Checksum(const std::string& name, const uint8_t* record) {
    const uint8_t zero = 0;
    uint32_t crc = Crc32_Update(0, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    crc = Crc32_Update(crc, &zero, 1);
    return Crc32_Update(crc, record, VELQUIST_RECORD_BYTES);
}

// Returns the lines between the part's marker and the next marker, trimmed and ended by one
// newline. An unknown part and a part holding only comments both give an empty string.
std::string Schema_Part(const char* name) {
    const std::string text = STORE_SCHEMA_SQL;
    // The newline belongs to the marker, so a name that is merely the beginning of another part's
    // name doesn't match it.
    const std::string marker = std::string("-- part: ") + name + "\n";
    std::size_t at = text.find(marker);
    if (at == std::string::npos) return std::string();
    at += marker.size();
    std::string out;
    while (at < text.size() && text.compare(at, 9, "-- part: ") != 0) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // at is at the start of a line on every pass, so only lines that begin with -- are
        // dropped; a comment after SQL on the same line stays in.
        if (text.compare(at, 2, "--") != 0) out.append(text, at, end - at);
        at = end;
    }
    const std::size_t first = out.find_first_not_of(" \t\r\n");
    const std::size_t last = out.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : out.substr(first, last - first + 1) + "\n";
}

// Checks the header fields and reads the store row into out.
bool Read_Store_Row(sqlite3* db, const std::string& path, StoreRow& out, std::string& error) {
    int64_t application = 0, version = 0;
    if (!Query_Integer(db, "PRAGMA application_id", path, &application, error)) {
        error += " (not a velquist store)";
        return false;
    }
    // SQLite gives the application id as a signed 32-bit number; the cast lets an id with its top
    // bit set compare equal too.
    if (uint32_t(application) != STORE_APPLICATION_ID) {
        error = path + ": not a velquist store (an SQLite database of another kind)";
        return false;
    }
    if (!Query_Integer(db, "PRAGMA user_version", path, &version, error)) return false;
    // SQLite reports user_version 0 for a file in which it was never set, so 0 is refused along
    // with versions newer than this program.
    if (version < 1 || version > STORE_FORMAT_VERSION) {
        error = path + ": a store of format version " + std::to_string(version) + "; this program reads versions 1 to " +
                std::to_string(STORE_FORMAT_VERSION);
        return false;
    }
    out.format_version = int32_t(version);
    Statement s = Prepare(db, "SELECT shard_size, generation, created FROM store", path, error);
    if (!s) return false;
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
        error = path + ": the store has no store row: " + Reason(db);
        return false;
    }
    out.shard_size = sqlite3_column_int64(s.get(), 0);
    out.generation = sqlite3_column_int64(s.get(), 1);
    const unsigned char* created = sqlite3_column_text(s.get(), 2);
    // The text belongs to the statement, so it is copied before s is finalised; NULL becomes an
    // empty string.
    out.created = created ? reinterpret_cast<const char*>(created) : "";
    return true;
}

// Creates the tables and the store row inside the open transaction.
bool Create_Schema(sqlite3* db, const std::string& path, int64_t shard_size, std::string& error) {
    if (!Exec(db, Schema_Part("header").c_str(), path, error) || !Exec(db, Schema_Part("tables").c_str(), path, error) ||
        !Exec(db, Schema_Part("audit").c_str(), path, error))
        return false;
    Statement s = Prepare(db, "INSERT INTO store (format_version, shard_size, created, generation) VALUES (?, ?, ?, 0)",
                          path, error);
    if (!s) return false;
    sqlite3_bind_int(s.get(), 1, STORE_FORMAT_VERSION);
    sqlite3_bind_int64(s.get(), 2, shard_size);
    Bind_Text(s.get(), 3, Utc_Now());
    return Step_Done(db, s.get(), path, error);
}

// SQLite's quick check of the whole file: false, with what it found, unless "ok".
bool Quick_Check(sqlite3* db, const std::string& path, std::string& error) {
    // The argument stops the check after 3 problems, which keeps the message short.
    Statement s = Prepare(db, "PRAGMA quick_check(3)", path, error);
    std::string found;
    int rc = SQLITE_ERROR;
    while (s && (rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(s.get(), 0);
        found += (found.empty() ? "" : "; ") + std::string(text ? reinterpret_cast<const char*>(text) : "");
    }
    // Several rows are joined with "; ", so found equals "ok" only when that was the single row
    // returned.
    if (s && rc == SQLITE_DONE && found == "ok") return true;
    if (!s || rc != SQLITE_DONE) found += (found.empty() ? "" : "; ") + Reason(db);
    for (char& c : found)
        if (c == '\n') c = ' ';
    error = path + ": the store is damaged (" + found + "): nothing written; velquist store check " + path +
            " tells more, velquist store salvage " + path + " NEW copies what is intact";
    return false;
}

// Version 1 to 2 inside the open write transaction.
bool Upgrade_In_Transaction(sqlite3* db, const std::string& path, std::string& error) {
    // The highest id ever given, which can exceed the highest one still held: after ten adds and
    // the removal of the last three it is 10, not 7. It stays -1 when there is no counter row.
    int64_t sequence = -1;
    {
        Statement s = Prepare(db, "SELECT seq FROM sqlite_sequence WHERE name = 'records'", path, error);
        if (!s) return false;
        if (sqlite3_step(s.get()) == SQLITE_ROW) sequence = sqlite3_column_int64(s.get(), 0);
    }
    if (!Exec(db, Schema_Part("upgrade_tables").c_str(), path, error)) return false;
    {
        // The inner scope finalises both statements before upgrade_swap runs, since SQLite won't
        // drop a table that an unfinished statement is reading.
        Statement read = Prepare(db, "SELECT id, name, record, source, source_index, added FROM records ORDER BY id",
                                 path, error);
        Statement write = Prepare(db, "INSERT INTO records_v2 (id, name, record, source, source_index, added, checksum) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?)", path, error);
        if (!read || !write) return false;
        int rc;
        while ((rc = sqlite3_step(read.get())) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(read.get(), 0);
            const void* blob = sqlite3_column_blob(read.get(), 2);
            // Record_Checksum reads a fixed number of bytes, so a shorter blob must be stopped
            // here.
            if (!blob || sqlite3_column_bytes(read.get(), 2) != VELQUIST_RECORD_BYTES) {
                error = path + ": record " + std::to_string(id) + " does not hold 512 bytes: the store is damaged";
                return false;
            }
            const unsigned char* name = sqlite3_column_text(read.get(), 1);
            const std::string n(name ? reinterpret_cast<const char*>(name) : "",
                                std::size_t(sqlite3_column_bytes(read.get(), 1)));
            // Copies the values with their SQLite types, NULL included. Columns count from 0 and
            // parameters from 1, which leaves parameter 7 for the checksum.
            for (int c = 0; c < 6; ++c)
                if (sqlite3_bind_value(write.get(), c + 1, sqlite3_column_value(read.get(), c)) != SQLITE_OK) {
                    error = path + ": " + Reason(db);
                    return false;
                }
            sqlite3_bind_int64(write.get(), 7, Record_Checksum(n, static_cast<const uint8_t*>(blob)));
            if (!Step_Done(db, write.get(), path, error)) return false;
        }
        // The loop also ends on a read error; without this test a partly copied table would be
        // swapped in.
        if (rc != SQLITE_DONE) {
            error = path + ": " + Reason(db);
            return false;
        }
    }
    if (!Exec(db, Schema_Part("upgrade_swap").c_str(), path, error)) return false;
    // The counter row is keyed by table name, so it is written once the new table has taken the
    // name records.
    if (sequence >= 0) {
        Statement s = Prepare(db, "INSERT INTO sqlite_sequence (name, seq) VALUES ('records', ?)", path, error);
        if (!s) return false;
        sqlite3_bind_int64(s.get(), 1, sequence);
        if (!Step_Done(db, s.get(), path, error)) return false;
    }
    const std::string version = "PRAGMA user_version = " + std::to_string(STORE_FORMAT_VERSION) +
                                "; UPDATE store SET format_version = " + std::to_string(STORE_FORMAT_VERSION) + ";";
    return Exec(db, Schema_Part("upgrade_mark").c_str(), path, error) && Exec(db, version.c_str(), path, error);
}

std::string Holder_Text(const std::string& store_path, const JournalHolder& holder) {
    std::string text = "a dedupe of " + store_path;
    if (!holder.present) return text;
    if (!holder.started.empty()) text += " started at " + holder.started;
    text += " by process " + std::to_string(holder.pid);
    if (!holder.host.empty()) text += " on host " + holder.host;
    return text;
}

}  // namespace gallery
}  // namespace velquist
