// The store as a library: what it says goes to the caller's callback alone
// (a wait for another writer said while it lasts, from inside the waiting
// call), each connection waits as long as the messages it was opened with
// say, and writers take turns in the order they came.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gallery/store.h"

namespace velquist {
namespace {

using namespace gallery;

struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("velquist_store_" + std::to_string(getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The writes of these tests, as the program's.
const AuditWho& Program_Who() {
    static const AuditWho who{AuditActor::PROGRAM, "", "", "test", nullptr};
    return who;
}

// A store of one record at path.
void Make_Store(const std::string& path) {
    std::vector<StoreInput> inputs(1);
    inputs[0].name = "a";
    inputs[0].source = "test";
    inputs[0].source_index = 0;
    AddResult added;
    std::string error;
    ASSERT_TRUE(Add_To_Store(path, inputs, 0, false, Program_Who(), added, error)) << error;
}

// What a callback was told, and whether the call it came from had returned.
struct Heard {
    std::mutex lock;
    std::vector<std::string> lines;
    std::atomic<bool> returned{false};
    bool before_return = true;
    StoreSay Say() {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(text);
            if (returned) before_return = false;
        };
    }
};

// Holds the write lock of the store at path for hold_ms on a thread of its own.
struct Holder {
    Store store;
    std::thread thread;
    Holder(const std::string& path, int hold_ms) {
        std::string error;
        bool upgraded = false;
        EXPECT_TRUE(Open_Store(path, store, error)) << error;
        EXPECT_TRUE(Begin_Write(store, upgraded, error)) << error;
        thread = std::thread([this, hold_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
            std::string e;
            Commit_Write(store, false, e);
        });
    }
    ~Holder() { thread.join(); }
};

TEST(StoreMessages, AWaitIsSaidWhileItLasts) {
    const Folder folder;
    const std::string path = (folder.path / "s.db").string();
    Make_Store(path);
    Heard heard;
    StoreMessages messages;
    messages.say = heard.Say();
    messages.busy_timeout_ms = 20000;
    Store store;
    std::string error;
    ASSERT_TRUE(Open_Store(path, store, error, messages)) << error;
    {
        const Holder holder(path, 1600);
        bool upgraded = false;
        ASSERT_TRUE(Begin_Write(store, upgraded, error)) << error;
        heard.returned = true;
        ASSERT_TRUE(Commit_Write(store, upgraded, error)) << error;
    }
    ASSERT_EQ(heard.lines, std::vector<std::string>{"waiting for another writer of " + path});
    EXPECT_TRUE(heard.before_return);
}

TEST(StoreMessages, NothingSaidWithoutACallbackOrWithWaitsOff) {
    const Folder folder;
    const std::string path = (folder.path / "s.db").string();
    Make_Store(path);
    Heard heard;
    StoreMessages quiet;
    quiet.say = heard.Say();
    quiet.say_waits = false;
    for (const StoreMessages& messages : {StoreMessages(), quiet}) {
        Store store;
        std::string error;
        ASSERT_TRUE(Open_Store(path, store, error, messages)) << error;
        const Holder holder(path, 1300);
        bool upgraded = false;
        ASSERT_TRUE(Begin_Write(store, upgraded, error)) << error;
        ASSERT_TRUE(Commit_Write(store, upgraded, error)) << error;
    }
    EXPECT_TRUE(heard.lines.empty());
}

// Two connections of one process, each with its own timeout: the short one
// gives up and says which timeout it was, the long one waits it out.
TEST(StoreMessages, EachConnectionWaitsAsItsMessagesSay) {
    const Folder folder;
    const std::string path = (folder.path / "s.db").string();
    Make_Store(path);
    StoreMessages brief, patient;
    brief.busy_timeout_ms = 300;
    patient.busy_timeout_ms = 20000;
    Store short_wait, long_wait;
    std::string error;
    ASSERT_TRUE(Open_Store(path, short_wait, error, brief)) << error;
    ASSERT_TRUE(Open_Store(path, long_wait, error, patient)) << error;
    const Holder holder(path, 900);
    bool upgraded = false;
    EXPECT_FALSE(Begin_Write(short_wait, upgraded, error));
    EXPECT_EQ(error, path + ": another writer held it longer than the busy timeout of 0.3 s "
                            "(--busy-timeout SECONDS waits longer)");
    ASSERT_TRUE(Begin_Write(long_wait, upgraded, error)) << error;
    ASSERT_TRUE(Commit_Write(long_wait, upgraded, error)) << error;
}

// A writer that writes again at once (a loop of one-record adds) beside a
// slower one: the writers take turns in the order they came, so each of the
// slow writer's writes waits for one fast write at most, never its busy
// timeout; a wait for the turn is said after a second.
TEST(StoreWriters, ServedInArrivalOrder) {
    const Folder folder;
    const std::string path = (folder.path / "s.db").string();
    Make_Store(path);
    StoreMessages fast_messages, slow_messages;
    fast_messages.busy_timeout_ms = slow_messages.busy_timeout_ms = 1500;
    Store fast, slow;
    std::string error;
    ASSERT_TRUE(Open_Store(path, fast, error, fast_messages)) << error;
    ASSERT_TRUE(Open_Store(path, slow, error, slow_messages)) << error;
    std::atomic<bool> stop{false};
    std::atomic<int> fast_done{0}, fast_failed{0};
    std::thread loop([&] {
        std::string e;
        for (int k = 0; !stop; ++k) {
            StoreInput input{};
            input.name = "fast-" + std::to_string(k);
            OneWrite out;
            if (Add_Record_Unless(fast, input, [](Store&, bool*, std::string&) { return true; }, Program_Who(), out, e) && out.done)
                ++fast_done;
            else
                ++fast_failed;
        }
    });
    while (fast_done == 0) std::this_thread::yield();
    for (int k = 0; k < 5; ++k) {
        StoreInput input{};
        input.name = "slow-" + std::to_string(k);
        const InsideWrite slowly = [](Store&, bool*, std::string&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return true;
        };
        OneWrite out;
        EXPECT_TRUE(Add_Record_Unless(slow, input, slowly, Program_Who(), out, error) && out.done) << error;
    }
    stop = true;
    loop.join();
    EXPECT_EQ(fast_failed, 0);
    EXPECT_GT(fast_done, 5);
}

TEST(StoreWriters, AWaitForTheTurnIsSaid) {
    const Folder folder;
    const std::string path = (folder.path / "s.db").string();
    Make_Store(path);
    Heard heard;
    StoreMessages messages;
    messages.say = heard.Say();
    Store first, second;
    std::string error;
    ASSERT_TRUE(Open_Store(path, first, error)) << error;
    ASSERT_TRUE(Open_Store(path, second, error, messages)) << error;
    std::atomic<bool> inside{false};
    std::thread holder([&] {
        StoreInput input{};
        input.name = "first";
        OneWrite out;
        std::string e;
        const InsideWrite slowly = [&](Store&, bool*, std::string&) {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return true;
        };
        EXPECT_TRUE(Add_Record_Unless(first, input, slowly, Program_Who(), out, e)) << e;
    });
    while (!inside) std::this_thread::yield();
    StoreInput input{};
    input.name = "second";
    OneWrite out;
    EXPECT_TRUE(Add_Record_Unless(second, input, [](Store&, bool*, std::string&) { return true; }, Program_Who(), out, error))
        << error;
    heard.returned = true;
    holder.join();
    EXPECT_EQ(heard.lines, std::vector<std::string>{"waiting for another writer of " + path});
    EXPECT_TRUE(heard.before_return);
}

// The permission bits of a file (0 when it is missing).
unsigned Mode_Of(const std::string& path) {
    struct stat file {};
    return stat(path.c_str(), &file) == 0 ? unsigned(file.st_mode & 07777) : 0;
}

// A store holds fingerprint templates: a new one, its log and index while
// it is open and a salvaged copy are for the owner alone, whatever the umask
// (a stricter one taking away more).
TEST(StoreFiles, ForTheOwnerAlone) {
    const Folder folder;
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0177)}) {
        const mode_t was = umask(mask);
        const std::string path = (folder.path / ("s" + std::to_string(mask) + ".db")).string();
        Make_Store(path);
        EXPECT_EQ(Mode_Of(path), 0600u) << "umask " << mask;
        Store store;
        std::string error;
        ASSERT_TRUE(Open_Store(path, store, error)) << error;
        std::vector<std::string> names{"a"};
        ASSERT_TRUE(Remove_From_Store(store, names, Program_Who(), error)) << error;
        EXPECT_EQ(Mode_Of(path + "-wal"), 0600u) << "umask " << mask;
        EXPECT_EQ(Mode_Of(path + "-shm"), 0600u) << "umask " << mask;
        Close_Store(store);
        StoreCheck check;
        SalvageResult salvaged;
        ASSERT_TRUE(Check_Store(path, check, error)) << error;
        ASSERT_TRUE(Salvage_Store(check, path + ".copy", salvaged, error)) << error;
        EXPECT_EQ(Mode_Of(path + ".copy"), 0600u) << "umask " << mask;
        umask(was);
    }
}

TEST(StoreMessages, AStoreOthersCanReadIsNoted) {
    const Folder folder;
    const std::string path = (folder.path / "s.db").string();
    Make_Store(path);
    const auto note = [&](const char* mode) {
        return "note: " + path + " can be read by other users (mode " + mode + "): chmod go-rwx " + path +
               " keeps its fingerprint templates to its owner";
    };
    const struct {
        mode_t mode;
        std::vector<std::string> said;
    } cases[] = {{0600, {}}, {0640, {note("0640")}}, {0604, {note("0604")}}, {0644, {note("0644")}}};
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        Heard heard;
        Store store;
        std::string error;
        ASSERT_TRUE(Open_Store(path, store, error, Reader_Messages(heard.Say()))) << error;
        EXPECT_EQ(heard.lines, c.said) << std::oct << c.mode;
    }
}

}  // namespace
}  // namespace velquist
