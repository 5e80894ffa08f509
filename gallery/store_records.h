// The records of an open store read back: all of them in id order (each
// one's size and checksum checked), one by id or name, and what the store
// holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gallery/store_connection.h"
#include "velquist.h"

namespace velquist {
namespace gallery {

struct StoredRecord {
    int64_t id;
    std::string name;
    VelquistRecord record;
};

// Moves loaded records into the three parallel lists a search or dedupe reads.
void Split_Stored(std::vector<StoredRecord>& stored, std::vector<VelquistRecord>& records,
                  std::vector<std::string>& names, std::vector<int64_t>& ids);

// The live records in id order (the order the shards cut), each one's size
// and checksum checked (a mismatch is an error naming the record: the store
// is damaged); names_only leaves every record zero. One read transaction,
// or inside a transaction already open (a write's), that one.
bool Load_Store_Records(Store& store, bool names_only, std::vector<StoredRecord>& out, std::string& error);
// The same for the records of ids first_id..last_id alone.
bool Load_Records_Between(Store& store, bool names_only, int64_t first_id, int64_t last_id,
                          std::vector<StoredRecord>& out, std::string& error);

struct StoreInfo {
    int64_t records;
    int64_t first_id, last_id;   // 0 when empty
    int64_t next_id;             // the id the next record added will get
    int64_t malformed;
    int64_t file_bytes;          // the database file, without its -wal and -shm
};
bool Store_Info(Store& store, StoreInfo& out, std::string& error);

// The shards of n records: k-th from k * shard_size, the last holds the rest.
int64_t Shard_Count(int64_t records, int64_t shard_size);

// Every field of one record, by id, or by name when name is not null; found
// false when no record has it.
struct StoredFields {
    int64_t id;
    std::string name;
    VelquistRecord record;
    std::string source;
    int64_t source_index;
    std::string added;
};
bool Find_Record(Store& store, int64_t id, const std::string* name, StoredFields& out, bool* found,
                 std::string& error);

}  // namespace gallery
}  // namespace velquist
