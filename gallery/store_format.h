// The store file's format: its version and application id, the store row,
// the record checksum. docs/store.md gives the schema, written once in
// python/velquist/store_schema.sql.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gallery/store_schema.h"   // generated from python/velquist/store_schema.sql

namespace velquist {
namespace gallery {

// The header of python/velquist/store_schema.sql, where the schema is written.
constexpr int32_t STORE_FORMAT_VERSION = SCHEMA_FORMAT_VERSION;     // the version written; version 1 is read and upgraded
constexpr uint32_t STORE_APPLICATION_ID = SCHEMA_APPLICATION_ID;    // 0x56515354, "VQST"
constexpr int64_t DEFAULT_SHARD_SIZE = 100000;          // also the most one search takes

// The longest name a record is added under, in bytes; every writer (the
// program, the server, Python) refuses a longer one, and an empty one,
// before anything is written. A store written before the limit may hold
// longer names: they are read, listed, checked, copied and removed as any.
constexpr std::size_t STORE_NAME_MAX_BYTES = 4096;
// Why no record may be added under name ("the name is empty", "the name has
// 5,000 bytes; a record's name holds at most 4,096"), or "" when one may.
std::string Name_Refusal(const std::string& name);

// Who holds the dedupe journal (the dedupe_lock row), for the messages; the
// OS lock of gallery/journal_lock.h is what decides.
struct JournalHolder {
    bool present;
    std::string host;
    int64_t pid;
    std::string started;
};
// "a dedupe of S started at T by process N on host H" (or less, as known).
std::string Holder_Text(const std::string& store_path, const JournalHolder& holder);

// What the store row and the header say of a store.
struct StoreRow {
    int64_t shard_size = 0;       // 1..100,000
    int64_t generation = 0;       // as read when opened or last changed by this process
    std::string created;
    int32_t format_version = 0;   // 1 (no checksums yet; upgraded by the first write) or 2
};

// The checksum of a record and its name: zlib's CRC-32 of the name's bytes,
// one 0 byte and the 512 record bytes.
uint32_t Record_Checksum(const std::string& name, const uint8_t* record);

}  // namespace gallery
}  // namespace velquist
