// Worker threads that help a caller's thread through one task of a search.
//
// A task is a function that every participant runs once, on its own work
// area, and that claims pieces of shared work until none are left; the
// caller's thread is always a participant, so a task finishes even when
// every worker is busy elsewhere. Workers are started when a task first asks
// for more helpers than the pool has, each with its own work area, and live
// until the pool is stopped: no thread is made per call. Many callers may
// run tasks on one pool at once; helpers go to the tasks in the order they
// came. A worker that has finished a task watches the queue a little while
// before it sleeps, so that a caller's next task finds it awake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "work_area.h"

namespace velquist {

// More participants than this are not asked for.
constexpr int32_t MAX_PARTICIPANTS = 64;

struct PoolTask {
    void (*run)(void* context, WorkArea& work);
    void* context;
    int32_t tickets;    // helpers still to join, under the pool's lock
    int32_t running;    // helpers inside run, under the pool's lock
};

struct WorkerPool {
    std::mutex lock;
    std::condition_variable work_ready;   // a ticket is queued, or the pool stops
    std::condition_variable task_done;    // a helper left a task
    std::deque<PoolTask*> queue;          // tasks with tickets left, oldest first
    std::atomic<int32_t> queued{0};       // the queue's length, written under the lock, read anywhere
    std::vector<std::thread> workers;
    bool stopping = false;

    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();   // Stop_Pool
};

// The machine's cores, at least 1: what "all cores" means wherever a number
// of threads is asked for (0 stands for it).
int32_t Core_Count();

// The participants a threads argument stands for: 0 all cores (Core_Count),
// otherwise threads; at most MAX_PARTICIPANTS whatever was asked, never below 1.
int32_t Participants(int32_t threads);

// Runs task.run on the caller's thread with caller_work and on up to
// helpers workers, and returns once every participant has left it.
void Run_Task(WorkerPool& pool, PoolTask& task, int32_t helpers, WorkArea& caller_work);

// Lets every worker finish its task and joins them; the pool takes no more.
void Stop_Pool(WorkerPool& pool);

// A pause of a thread that waits, without sleeping, for others' progress
// that is microseconds away: the processor's spin-wait hint where it has
// one, else a yield.
void Pause_Briefly();

// The pool of the library, for searches of galleries that are not prepared.
WorkerPool& Library_Pool();

}  // namespace velquist
