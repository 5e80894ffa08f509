// The server's store: enrolments committed together answer as the same
// enrolments made one after another; a write skips the quick check only
// while the file is as this server's last write left it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "enrol/record_writer.h"
#include "gallery/served_store.h"
#include "gallery/store.h"
#include "tools/synthetic.h"
#include "velquist.h"

namespace velquist {
namespace {

// Who the writes of these tests are by, for the audit trail.
const gallery::AuditWho TEST_WRITER{gallery::AuditActor::SERVER, "127.0.0.1", "", "test", nullptr};


using namespace gallery;

constexpr uint32_t LEVEL = 0;

struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("velquist_served_" + std::to_string(getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

// Impressions of synthetic fingers, each with its descriptor block.
struct Fingers {
    synth::Rng rng{77};
    const synth::ImpressionNoise noise;
    std::unique_ptr<RecordWriterScratch> scratch{new RecordWriterScratch};
    std::vector<synth::Finger> fingers;
    explicit Fingers(int count) {
        for (int f = 0; f < count; ++f) fingers.push_back(synth::Make_Finger(rng, 40));
    }
    VelquistRecord Impression(int finger) {
        const std::vector<Minutia> m = synth::Make_Impression(fingers[std::size_t(finger)], rng, noise);
        TemplateRecord r;
        Write_Record(m.data(), int32_t(m.size()), r, *scratch);
        VelquistRecord out;
        static_assert(sizeof r == sizeof out, "one record");
        std::memcpy(out.bytes, &r, sizeof out);
        return out;
    }
};

StoreInput Input(const std::string& name, const VelquistRecord& record) {
    StoreInput in{};
    in.name = name;
    in.record = record;
    in.source = "test";
    in.source_index = 0;
    return in;
}

// A store at path of `count` unrelated records named u0, u1, ... and the extra ones.
void Make_Store(const std::string& path, int count, const std::vector<StoreInput>& extra = {},
                int64_t shard_size = 0) {
    const std::vector<TemplateRecord> unrelated = synth::Make_Gallery(5, count);
    std::vector<StoreInput> inputs;
    for (int k = 0; k < count; ++k) {
        VelquistRecord r;
        std::memcpy(r.bytes, &unrelated[std::size_t(k)], sizeof r);
        inputs.push_back(Input("u" + std::to_string(k), r));
    }
    inputs.insert(inputs.end(), extra.begin(), extra.end());
    AddResult added;
    std::string error;
    ASSERT_TRUE(Add_To_Store(path, inputs, shard_size, false, TEST_WRITER, added, error)) << error;
}

void Run_Sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    char* message = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, &message)) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

struct Request {
    StoreInput input;
    bool unless_duplicate;
};

// An enrolment's answer, as the server gives it.
struct Answer {
    bool ok = false;
    std::string error;
    Enrolment e;
};

void Expect_Same(const Answer& sequential, const Answer& batched, const std::string& what) {
    EXPECT_EQ(sequential.ok, batched.ok) << what << ": " << batched.error;
    EXPECT_EQ(sequential.e.write.done, batched.e.write.done) << what;
    EXPECT_EQ(sequential.e.write.refused, batched.e.write.refused) << what;
    EXPECT_EQ(sequential.e.write.name_taken, batched.e.write.name_taken) << what;
    EXPECT_EQ(sequential.e.repeated, batched.e.repeated) << what;
    EXPECT_EQ(sequential.e.write.id, batched.e.write.id) << what;
    EXPECT_EQ(sequential.e.generation, batched.e.generation) << what;
    if (!sequential.e.write.refused) return;
    const std::vector<FoundMatch>& a = sequential.e.duplicates.matches;
    const std::vector<FoundMatch>& b = batched.e.duplicates.matches;
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].id, b[k].id) << what;
        EXPECT_EQ(a[k].name, b[k].name) << what;
        EXPECT_EQ(a[k].score, b[k].score) << what;
        EXPECT_EQ(a[k].shard, b[k].shard) << what;
    }
}

// The requests one after another.
std::vector<Answer> Sequential(ServedStore& s, const std::vector<Request>& requests) {
    std::vector<Answer> out(requests.size());
    for (std::size_t k = 0; k < requests.size(); ++k)
        out[k].ok = Enrol(s, requests[k].input, requests[k].unless_duplicate, LEVEL, TEST_WRITER, out[k].e, out[k].error);
    return out;
}

std::size_t Queued(ServedStore& s) {
    std::lock_guard<std::mutex> held(s.queue_lock);
    return s.queue.size();
}

// The first request committing alone while the others queue up behind it in
// their order, then committed together; meanwhile (once they all wait)
// `meanwhile`, when given.
std::vector<Answer> Batched(ServedStore& s, const std::vector<Request>& requests,
                            const std::function<void()>& meanwhile = {}) {
    std::vector<Answer> out(requests.size());
    std::vector<std::thread> threads;
    const auto start = [&](std::size_t k) {
        threads.emplace_back([&, k] {
            out[k].ok = Enrol(s, requests[k].input, requests[k].unless_duplicate, LEVEL, TEST_WRITER, out[k].e, out[k].error);
        });
    };
    {
        std::unique_lock<std::mutex> changing(s.change);
        start(0);
        for (;;) {
            {
                std::lock_guard<std::mutex> held(s.queue_lock);
                if (s.committing && s.queue.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::size_t k = 1; k < requests.size(); ++k) {
            start(k);
            while (Queued(s) < k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (meanwhile) meanwhile();
    }
    for (std::thread& t : threads) t.join();
    return out;
}

struct Served {
    ServedStore s;
    explicit Served(const std::string& path) {
        std::string error;
        EXPECT_TRUE(Open_Served_Store(path, 2, s, error)) << error;
    }
    ~Served() { Close_Served_Store(s); }
};

TEST(ServedEnrolments, TogetherAnswerAsOneAfterAnother) {
    Folder folder;
    Fingers f(5);   // A, B, C, D, and the first enrolment's
    enum { A, B, C, D, LEAD };
    const VelquistRecord a0 = f.Impression(A);
    const std::vector<Request> requests = {
        {Input("lead", f.Impression(LEAD)), true},
        {Input("a1", a0), true},                 // added
        {Input("a2", f.Impression(A)), true},    // a duplicate of a1, added just before in the same batch
        {Input("a1", f.Impression(B)), true},    // the name a1 took in the same batch
        {Input("a1", a0), true},                 // a retry of a1: repeated
        {Input("d1", f.Impression(D)), true},    // a duplicate of the stored d0
        {Input("c1", f.Impression(C)), true},    // added
        {Input("a3", f.Impression(A)), false},   // added, though a duplicate
        {Input("c2", f.Impression(C)), true},    // a duplicate of c1
        {Input("lead", f.Impression(B)), true},  // the name of the first enrolment, committed before
    };
    const std::vector<StoreInput> stored = {Input("d0", f.Impression(D))};
    Make_Store(folder / "one.db", 40, stored);
    std::filesystem::copy_file(folder / "one.db", folder / "together.db");

    std::vector<Answer> sequential, together;
    int64_t batches = 0;
    {
        Served one(folder / "one.db");
        sequential = Sequential(one.s, requests);
    }
    {
        Served all(folder / "together.db");
        together = Batched(all.s, requests);
        batches = all.s.batches;
    }
    // The cases happened as intended.
    ASSERT_TRUE(sequential[1].e.write.done);
    ASSERT_TRUE(sequential[2].e.write.refused);
    EXPECT_EQ(sequential[1].e.write.id, sequential[2].e.duplicates.matches.at(0).id);
    EXPECT_TRUE(sequential[3].e.write.name_taken && !sequential[3].e.repeated);
    EXPECT_TRUE(sequential[4].e.write.name_taken && sequential[4].e.repeated);
    EXPECT_TRUE(sequential[5].e.write.refused);
    EXPECT_TRUE(sequential[6].e.write.done);
    EXPECT_TRUE(sequential[7].e.write.done);
    EXPECT_TRUE(sequential[8].e.write.refused);
    EXPECT_TRUE(sequential[9].e.write.name_taken && !sequential[9].e.repeated);
    for (std::size_t k = 0; k < requests.size(); ++k)
        Expect_Same(sequential[k], together[k], "request " + std::to_string(k) + " (" + requests[k].input.name + ")");
    EXPECT_LT(batches, int64_t(requests.size())) << "the enrolments were committed together";
    EXPECT_GT(batches, 1);
}

// Random batches: impressions of a few fingers (duplicates within a batch
// and of the store), a few names (taken within a batch, exact retries),
// adds without the search, and now and then another process's add while the
// batch waits (every search made before it stale); shards of 16 records too.
TEST(ServedEnrolments, RandomBatchesAnswerAsOneAfterAnother) {
    for (const int64_t shard_size : {int64_t(0), int64_t(16)}) {
        Folder folder;
        const std::string one_path = folder / "one.db", all_path = folder / "together.db";
        Fingers f(10);
        std::vector<std::vector<VelquistRecord>> impressions(10);
        for (int finger = 0; finger < 10; ++finger)
            for (int k = 0; k < 3; ++k) impressions[std::size_t(finger)].push_back(f.Impression(finger));
        Make_Store(one_path, 30, {Input("s0", impressions[0][0]), Input("s1", impressions[1][0])}, shard_size);
        std::filesystem::copy_file(one_path, all_path);
        Served one(one_path), all(all_path);
        std::mt19937 rng(uint32_t(11 + shard_size));
        int64_t requests_made = 0, batches_before = all.s.batches;
        for (int round = 0; round < 10; ++round) {
            std::vector<Request> requests;
            const int count = 2 + int(rng() % 12);
            for (int k = 0; k < count; ++k) {
                const std::size_t finger = rng() % 10;
                requests.push_back({Input("n" + std::to_string(rng() % 16), impressions[finger][rng() % 3]),
                                    rng() % 4 != 0});
            }
            requests_made += count;
            const bool foreign = round % 3 == 1;
            const StoreInput other = Input("f" + std::to_string(round), impressions[rng() % 10][rng() % 3]);
            const auto add_other = [&](const std::string& path) {
                AddResult added;
                std::string error;
                EXPECT_TRUE(Add_To_Store(path, {other}, 0, false, TEST_WRITER, added, error)) << error;
            };
            if (foreign) add_other(one_path);
            const std::vector<Answer> sequential = Sequential(one.s, requests);
            const std::vector<Answer> together =
                foreign ? Batched(all.s, requests, [&] { add_other(all_path); }) : Batched(all.s, requests);
            for (std::size_t k = 0; k < requests.size(); ++k)
                Expect_Same(sequential[k], together[k],
                            "shards of " + std::to_string(shard_size) + ", round " + std::to_string(round) +
                                ", request " + std::to_string(k) + " (" + requests[k].input.name + ")");
        }
        EXPECT_LT(all.s.batches - batches_before, requests_made);
    }
}

TEST(ServedEnrolments, AFailedTransactionFailsEveryEnrolmentOfIt) {
    Folder folder;
    Fingers f(4);
    const std::string path = folder / "s.db";
    Make_Store(path, 20);
    // The count of a change refused while a record named poison is pending:
    // the commit of its transaction fails.
    Run_Sql(path, "CREATE TRIGGER refuse BEFORE UPDATE ON store "
                  "WHEN EXISTS (SELECT 1 FROM records WHERE name = 'poison') "
                  "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    const std::vector<Request> requests = {
        {Input("lead", f.Impression(0)), true},
        {Input("x", f.Impression(1)), true},
        {Input("poison", f.Impression(2)), true},
        {Input("y", f.Impression(3)), false},
    };
    Served served(path);
    const int64_t before = Summarise(served.s.gallery).records;
    const std::vector<Answer> answers = Batched(served.s, requests);
    EXPECT_TRUE(answers[0].ok && answers[0].e.write.done) << answers[0].error;
    for (std::size_t k = 1; k < answers.size(); ++k) {
        EXPECT_FALSE(answers[k].ok) << requests[k].input.name;
        EXPECT_NE(std::string::npos, answers[k].error.find("refused by the test")) << answers[k].error;
    }
    // None of them committed: the store and the gallery hold the first alone.
    EXPECT_EQ(before + 1, Summarise(served.s.gallery).records);
    std::vector<StoredRecord> records;
    std::string error;
    ASSERT_TRUE(Load_Store_Records(served.s.writer, true, records, error)) << error;
    EXPECT_EQ(std::size_t(before + 1), records.size());
    // Then x alone goes in.
    Answer again;
    again.ok = Enrol(served.s, requests[1].input, true, LEVEL, TEST_WRITER, again.e, again.error);
    EXPECT_TRUE(again.ok && again.e.write.done) << again.error;
    EXPECT_EQ(records.back().id + 1, again.e.write.id);
}

TEST(ServedEnrolments, AnotherWriterMakesTheNextWriteCheckTheFile) {
    Folder folder;
    Fingers f(4);
    const std::string path = folder / "s.db";
    Make_Store(path, 20);
    Served served(path);
    ServedStore& s = served.s;
    Answer a;
    const auto enrol = [&](const char* name, int finger) {
        a = Answer();
        a.ok = Enrol(s, Input(name, f.Impression(finger)), true, LEVEL, TEST_WRITER, a.e, a.error);
        EXPECT_TRUE(a.ok && a.e.write.done) << name << ": " << a.error;
    };
    enrol("first", 0);   // the first write checks the file
    EXPECT_EQ(1, s.full_checks);
    enrol("second", 1);   // nothing changed since
    EXPECT_EQ(1, s.full_checks);
    // Another connection adds a record: the next write checks the file again
    // and finds the store as the other left it.
    AddResult added;
    std::string error;
    ASSERT_TRUE(Add_To_Store(path, {Input("other", f.Impression(2))}, 0, false, TEST_WRITER, added, error)) << error;
    enrol("third", 3);
    EXPECT_EQ(2, s.full_checks);
    bool found = false;
    StoredFields other;
    const std::string name = "other";
    ASSERT_TRUE(Find(s, 0, &name, other, &found, error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(other.id + 1, a.e.write.id);
    EXPECT_EQ(4 + 20, Summarise(s.gallery).records);
}

// The page of the file holding the bytes, or -1.
int64_t Page_Holding(const std::string& path, const VelquistRecord& record, int64_t* page_size) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint32_t size = (uint32_t(uint8_t(data[16])) << 8) | uint8_t(data[17]);
    *page_size = size == 1 ? 65536 : size;
    const std::size_t at = data.find(std::string(reinterpret_cast<const char*>(record.bytes), sizeof record.bytes));
    return at == std::string::npos ? -1 : int64_t(at) / *page_size;
}

TEST(ServedEnrolments, DamageFromOutsideIsFoundByThePeriodicCheck) {
    Folder folder;
    Fingers f(4);
    const std::string path = folder / "s.db";
    const std::vector<TemplateRecord> unrelated = synth::Make_Gallery(5, 300);
    Make_Store(path, 300);
    Served served(path);
    ServedStore& s = served.s;
    s.full_check_writes = 2;   // every second write
    Answer a;
    a.ok = Enrol(s, Input("first", f.Impression(0)), true, LEVEL, TEST_WRITER, a.e, a.error);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(1, s.full_checks);

    // A page of records in the middle of the file damaged in place, its
    // size and time kept: nothing a cheap test sees.
    VelquistRecord middle;
    std::memcpy(middle.bytes, &unrelated[150], sizeof middle.bytes);
    int64_t page_size = 0;
    const int64_t page = Page_Holding(path, middle, &page_size);
    ASSERT_GT(page, 1);
    struct stat before{};
    ASSERT_EQ(0, stat(path.c_str(), &before));
    {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const char garbage[8] = {'\x7f', '\x7f', '\x7f', '\x7f', '\x7f', '\x7f', '\x7f', '\x7f'};
        ASSERT_EQ(ssize_t(sizeof garbage), pwrite(fd, garbage, sizeof garbage, off_t(page * page_size)));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(0, futimens(fd, times));
        close(fd);
    }
    // The next write does not look (what the periodic check bounds)...
    a = Answer();
    a.ok = Enrol(s, Input("second", f.Impression(1)), true, LEVEL, TEST_WRITER, a.e, a.error);
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(1, s.full_checks);
    // ... the one after checks the file, finds the damage and writes nothing.
    const int64_t generation = Summarise(s.gallery).generation;
    a = Answer();
    a.ok = Enrol(s, Input("third", f.Impression(2)), true, LEVEL, TEST_WRITER, a.e, a.error);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(std::string::npos, a.error.find("damaged")) << a.error;
    EXPECT_EQ(generation, Summarise(s.gallery).generation);
    // And every write after it checks again.
    a = Answer();
    a.ok = Enrol(s, Input("fourth", f.Impression(3)), false, LEVEL, TEST_WRITER, a.e, a.error);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(std::string::npos, a.error.find("damaged")) << a.error;
}

}  // namespace
}  // namespace velquist
