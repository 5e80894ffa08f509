#include "gallery/served_store.h"

#include <utility>
#include <vector>

#include "gallery/public_calls.h"

namespace velquist {
namespace gallery {
namespace {

// The store's records into the gallery, read by the writer's connection:
// inside the write transaction it has open, or in a read transaction of
// their own. Under `change`.
bool Load(ServedStore& s, std::string& error) {
    std::vector<gallery::StoredRecord> stored;
    if (!gallery::Load_Store_Records(s.writer, false, stored, error)) return false;
    if (!Replace_Records(s.gallery, stored, s.writer.generation, s.threads)) {
        error = s.writer.path + ": out of memory for its records and their prepared sides";
        return false;
    }
    return true;
}

// Inside a write: the gallery brought to the generation the write found.
bool Catch_Up(ServedStore& s, const gallery::Store& writer, std::string& error) {
    if (writer.generation == s.gallery.generation) return true;
    if (!Load(s, error)) return false;
    ++s.reloads;
    return true;
}

// A write of this server that upgraded a version-1 store says so, once.
void Note_Upgrade(ServedStore& s) {
    if (!s.writer.upgraded) return;
    s.writer.upgraded = false;
    {
        std::lock_guard<std::mutex> held(s.reading);
        s.reader.format_version = s.writer.format_version;
    }
    if (s.say)
        s.say("note: upgraded " + Name_As_Line(s.writer.path) + " to format version " +
              std::to_string(s.writer.format_version));
}

}  // namespace

bool Open_Served_Store(const std::string& path, int32_t threads, ServedStore& out, std::string& error,
                       const StoreMessages& messages) {
    out.threads = threads;
    out.say = messages.say;
    if (!gallery::Open_Store(path, out.writer, error, messages)) return false;
    StoreMessages reader = messages;
    reader.say = nullptr;   // what there is to say of the store, the writer's opening said
    if (!gallery::Open_Store(path, out.reader, error, reader)) {
        gallery::Close_Store(out.writer);
        return false;
    }
    out.gallery.shard_size = out.writer.shard_size;
    std::lock_guard<std::mutex> held(out.change);
    if (!Load(out, error)) {
        Close_Served_Store(out);
        return false;
    }
    return true;
}

void Close_Served_Store(ServedStore& s) {
    std::lock_guard<std::mutex> changing(s.change);
    std::lock_guard<std::mutex> reading(s.reading);
    if (s.writer.db) gallery::Close_Store(s.writer);
    if (s.reader.db) gallery::Close_Store(s.reader);
}

bool Bring_Up_To_Date(ServedStore& s, std::string& error) {
    int64_t now = 0;
    {
        std::lock_guard<std::mutex> held(s.reading);
        if (!gallery::Read_Generation(s.reader, &now, error)) return false;
    }
    if (now == s.gallery.generation) return true;
    // Another process changed the store (or this one is changing it now:
    // then the gallery has its generation once the change is done).
    std::lock_guard<std::mutex> held(s.change);
    if (!gallery::Read_Generation(s.writer, &now, error)) return false;
    if (now == s.gallery.generation) return true;
    if (!Load(s, error)) return false;
    ++s.reloads;
    return true;
}

bool Enrol(ServedStore& s, const gallery::StoreInput& input, bool unless_duplicate, uint32_t level, Enrolment& out,
           std::string& error) {
    out = Enrolment{};
    std::lock_guard<std::mutex> held(s.change);
    const gallery::InsideWrite inside = [&](gallery::Store& writer, bool* refuse, std::string& e) {
        if (!Catch_Up(s, writer, e)) return false;
        if (!unless_duplicate) return true;
        out.duplicates = Search_Live(s.gallery, input.record, level, s.threads);
        for (const ShardOutcome& shard : out.duplicates.shards)
            if (shard.status != VELQUIST_OK && shard.status != VELQUIST_RESULT_LIMIT) {
                e = "the search for duplicates returned status " + std::to_string(shard.status) +
                    " on a shard: nothing added";
                return false;
            }
        if (out.duplicates.no_memory) {
            e = "out of memory scoring the duplicates: nothing added";
            return false;
        }
        *refuse = !out.duplicates.matches.empty();
        return true;
    };
    if (!gallery::Add_Record_Unless(s.writer, input, inside, out.write, error)) return false;
    Note_Upgrade(s);
    // Committed: a gallery that cannot take it is reloaded before the next answer.
    if (out.write.done) Append_Record(s.gallery, out.write.id, input.name, input.record, s.writer.generation);
    return true;
}

bool Remove(ServedStore& s, int64_t id, gallery::OneWrite& out, std::string& error) {
    std::lock_guard<std::mutex> held(s.change);
    const gallery::InsideWrite inside = [&](gallery::Store& writer, bool*, std::string& e) { return Catch_Up(s, writer, e); };
    if (!gallery::Remove_Record(s.writer, id, inside, out, error)) return false;
    Note_Upgrade(s);
    if (out.done) Erase_Record(s.gallery, id, s.writer.generation);
    return true;
}

bool Find(ServedStore& s, int64_t id, const std::string* name, gallery::StoredFields& out, bool* found,
          std::string& error) {
    std::lock_guard<std::mutex> held(s.reading);
    return gallery::Find_Record(s.reader, id, name, out, found, error);
}

}  // namespace gallery
}  // namespace velquist
