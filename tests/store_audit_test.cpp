// The audit trail of a store: a row for every record added or removed and
// every write refused inside a transaction, kept exactly when the write is,
// and the table made by the first write of a store that has none.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gallery/store.h"

namespace velquist {
namespace {

using namespace gallery;

struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("velquist_audit_" + std::to_string(getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string File(const char* name) const { return (path / name).string(); }
};

StoreInput Input(const std::string& name, uint8_t fill) {
    StoreInput in{};
    std::memset(in.record.bytes, fill, sizeof in.record.bytes);
    in.name = name;
    in.source = "test";
    return in;
}

// An entry as the tests compare it: who, what, outcome, id, generation.
std::string Line(const AuditEntry& e) {
    return e.actor + " " + e.client + " " + e.action + " " + e.outcome + " " + (e.has_name ? e.name : "-") + " " +
           std::to_string(e.id) + " " + std::to_string(e.generation);
}

std::vector<std::string> Trail(const std::string& path, const std::string& since = "") {
    Store store;
    std::string error;
    EXPECT_TRUE(Open_Store(path, store, error)) << error;
    std::vector<AuditEntry> entries;
    bool kept = false;
    EXPECT_TRUE(Read_Audit(store, since, entries, &kept, error)) << error;
    std::vector<std::string> lines;
    for (const AuditEntry& e : entries) {
        EXPECT_EQ(e.user, Process_User());
        lines.push_back(Line(e));
    }
    return lines;
}

const InsideWrite ACCEPT = [](Store&, bool*, std::string&) { return true; };
const InsideWrite REFUSE = [](Store&, bool* refuse, std::string&) { return *refuse = true; };
const InsideWrite FAIL = [](Store&, bool*, std::string& e) { return e = "stopped", false; };

// Every kind of write, and what the trail then holds: one row for each
// record added or removed, in the order written, with the generation the
// write left; refusals inside a transaction too; nothing of a write that
// failed (rolled back with it).
TEST(StoreAudit, EveryWriteKeepsItsRows) {
    const Folder folder;
    const std::string path = folder.File("s.db");
    const AuditWho program{AuditActor::PROGRAM, "", "", "store add", nullptr};
    AddResult added;
    std::string error;
    ASSERT_TRUE(Add_To_Store(path, {Input("a", 1), Input("b", 2)}, 0, false, program, added, error)) << error;
    // A failed add (a name taken, without keep_going) keeps nothing.
    EXPECT_FALSE(Add_To_Store(path, {Input("c", 3), Input("a", 1)}, 0, false, program, added, error));
    ASSERT_TRUE(Add_To_Store(path, {Input("c", 3), Input("a", 1)}, 0, true, program, added, error)) << error;

    Store store;
    ASSERT_TRUE(Open_Store(path, store, error)) << error;
    const AuditWho remover{AuditActor::PROGRAM, "", "", "store remove", nullptr};
    ASSERT_TRUE(Remove_From_Store(store, {"b"}, remover, error)) << error;
    EXPECT_FALSE(Remove_From_Store(store, {"c", "nobody"}, remover, error));

    std::vector<AuditEntry> written;
    const AuditWho server{AuditActor::SERVER, "192.0.2.7", "", "POST /v1/records", &written};
    OneWrite w;
    ASSERT_TRUE(Add_Record_Unless(store, Input("d", 4), ACCEPT, server, w, error) && w.done) << error;
    ASSERT_TRUE(Add_Record_Unless(store, Input("e", 5), REFUSE, server, w, error) && w.refused) << error;
    ASSERT_TRUE(Add_Record_Unless(store, Input("d", 4), ACCEPT, server, w, error) && w.name_taken) << error;
    ASSERT_TRUE(Add_Record_Unless(store, Input("d", 9), ACCEPT, server, w, error) && w.name_taken) << error;
    EXPECT_FALSE(Add_Record_Unless(store, Input("f", 6), FAIL, server, w, error));
    const AuditWho deleter{AuditActor::SERVER, "192.0.2.7", "", "DELETE /v1/records/{id}", &written};
    ASSERT_TRUE(Remove_Record(store, 4, ACCEPT, deleter, w, error) && w.done) << error;
    ASSERT_TRUE(Remove_Record(store, 99, ACCEPT, deleter, w, error) && w.missing) << error;
    Close_Store(store);

    const std::vector<std::string> want = {
        "program  store add added a 1 1",
        "program  store add added b 2 1",
        "program  store add added c 3 2",
        "program  store add name_taken a 1 2",
        "program  store remove removed b 2 3",
        "server 192.0.2.7 POST /v1/records added d 4 4",
        "server 192.0.2.7 POST /v1/records duplicate e 0 4",
        "server 192.0.2.7 POST /v1/records repeated d 4 4",
        "server 192.0.2.7 POST /v1/records name_taken d 4 4",
        "server 192.0.2.7 DELETE /v1/records/{id} removed d 4 5",
        "server 192.0.2.7 DELETE /v1/records/{id} no_record - 99 5",
    };
    EXPECT_EQ(Trail(path), want);
    // The caller is given exactly the rows its committed writes kept.
    std::vector<std::string> given;
    for (const AuditEntry& e : written) given.push_back(Line(e));
    EXPECT_EQ(given, std::vector<std::string>(want.begin() + 5, want.end()));
    EXPECT_EQ(written.front().seq, 6);

    EXPECT_TRUE(Trail(path, "2999-01-01T00:00:00Z").empty());
    EXPECT_EQ(Trail(path, "2000-01-01T00:00:00Z").size(), want.size());
    StoreCheck check;
    ASSERT_TRUE(Check_Store(path, check, error)) << error;
    EXPECT_TRUE(check.Sound());
    EXPECT_EQ(check.audit_state, "11 entries, from generation 0 to 5");

    // A salvaged copy keeps the trail, and the generation it leads to.
    SalvageResult salvaged;
    ASSERT_TRUE(Salvage_Store(check, path + ".copy", salvaged, error)) << error;
    EXPECT_EQ(Trail(path + ".copy"), want);
    StoreCheck copy;
    ASSERT_TRUE(Check_Store(path + ".copy", copy, error)) << error;
    EXPECT_TRUE(copy.Sound());
    EXPECT_EQ(copy.audit_state, check.audit_state);
}

// A store made before the trail (no table): read as it is, its first write
// makes the table in the write's own transaction; changes made since by a
// writer that keeps no trail are told apart by their generations.
TEST(StoreAudit, AStoreWithoutTheTableGetsItFromItsFirstWrite) {
    const Folder folder;
    const std::string path = folder.File("s.db");
    const AuditWho who{AuditActor::PROGRAM, "", "", "store add", nullptr};
    AddResult added;
    std::string error;
    ASSERT_TRUE(Add_To_Store(path, {Input("a", 1)}, 0, false, who, added, error)) << error;
    const auto sql = [&](const char* text) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    sql("DROP TABLE audit; DELETE FROM sqlite_sequence WHERE name = 'audit'");

    Store store;
    ASSERT_TRUE(Open_Store(path, store, error)) << error;
    std::vector<AuditEntry> entries;
    bool kept = true;
    ASSERT_TRUE(Read_Audit(store, "", entries, &kept, error)) << error;
    EXPECT_FALSE(kept);
    StoreCheck check;
    ASSERT_TRUE(Check_Store(path, check, error)) << error;
    EXPECT_TRUE(check.Sound());
    EXPECT_EQ(check.audit_state, "none kept yet (the first add or remove makes the table)");

    OneWrite w;
    ASSERT_TRUE(Add_Record_Unless(store, Input("b", 2), ACCEPT, who, w, error) && w.done) << error;
    Close_Store(store);
    EXPECT_EQ(Trail(path), std::vector<std::string>{"program  store add added b 2 2"});

    sql("UPDATE store SET generation = generation + 2");   // two changes of another writer
    ASSERT_TRUE(Add_To_Store(path, {Input("c", 3)}, 0, false, who, added, error)) << error;
    ASSERT_TRUE(Check_Store(path, check, error)) << error;
    EXPECT_TRUE(check.Sound());
    EXPECT_EQ(check.audit_state, "2 entries, from generation 1 to 5; changes without an entry (a writer that keeps "
                                 "no trail): generations 3..4");

    sql("ALTER TABLE audit ADD COLUMN extra TEXT");
    ASSERT_TRUE(Check_Store(path, check, error)) << error;
    EXPECT_FALSE(check.Sound());
    ASSERT_EQ(check.audit.size(), 1u);
}

TEST(StoreAudit, SinceTakesTheTimesItNames) {
    const struct {
        const char* text;
        const char* time;   // null: refused
    } cases[] = {
        {"2027-01-04", "2027-01-04T00:00:00Z"},          {"2027-01-04T03:05", "2027-01-04T03:05:00Z"},
        {"2027-01-04T03:05:09Z", "2027-01-04T03:05:09Z"}, {"2027-01-04t03:05:09z", "2027-01-04T03:05:09Z"},
        {"2027-13-04", nullptr},                          {"2027-01-04T24:00", nullptr},
        {"2027-1-4", nullptr},                            {"yesterday", nullptr},
        {"", nullptr},                                    {"2027-01-04 03:05", nullptr},
    };
    for (const auto& c : cases) {
        std::string time;
        EXPECT_EQ(Audit_Time(c.text, time), c.time != nullptr) << c.text;
        if (c.time) EXPECT_EQ(time, c.time) << c.text;
    }
}

}  // namespace
}  // namespace velquist
