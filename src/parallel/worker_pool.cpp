#include "parallel/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velquist {
namespace {

// How long a worker that finished a task watches the queue before it
// sleeps: waking a sleeping thread takes tens to hundreds of microseconds
// (more on a virtual machine), a part of every call when a caller searches
// again at once; watching costs a core this long after the last task.
constexpr std::chrono::microseconds LINGER{200};

// Watches the queue, without the lock, until a task is queued or LINGER has
// passed.
void Linger(const WorkerPool& pool) {
    const auto until = std::chrono::steady_clock::now() + LINGER;
    while (pool.queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
        Pause_Briefly();
}

// Sleeping workers are woken in a tree: whoever queues a task, and each
// worker that takes a ticket, wakes up to this many for the tickets left,
// after letting go of the lock. One thread waking every helper would spend
// about ten microseconds on each (more on a virtual machine), before its own
// share of the task.
constexpr int32_t WAKE_FANOUT = 2;

// The tickets of every queued task; under the lock.
int32_t Tickets_Left(const WorkerPool& pool) {
    int32_t left = 0;
    for (const PoolTask* t : pool.queue) left += t->tickets;
    return left;
}

void Wake(WorkerPool& pool, int32_t tickets_left) {
    for (int32_t k = 0; k < std::min(tickets_left, WAKE_FANOUT); ++k) pool.work_ready.notify_one();
}

void Worker_Loop(WorkerPool* pool, WorkArea* work) {
    std::unique_lock<std::mutex> held(pool->lock);
    for (;;) {
        if (pool->queue.empty() && !pool->stopping) {
            held.unlock();
            Linger(*pool);
            held.lock();
        }
        pool->work_ready.wait(held, [pool] { return pool->stopping || !pool->queue.empty(); });
        if (pool->stopping) break;
        PoolTask* task = pool->queue.front();
        if (--task->tickets == 0) {
            pool->queue.pop_front();
            pool->queued.store(int32_t(pool->queue.size()), std::memory_order_relaxed);
        }
        ++task->running;
        const int32_t left = Tickets_Left(*pool);
        held.unlock();
        Wake(*pool, left);
        task->run(task->context, *work);
        held.lock();
        if (--task->running == 0) pool->task_done.notify_all();
    }
    held.unlock();
    std::free(work);
}

// Starts workers until there are wanted, or until one cannot be started
// (memory or threads ran out): a task then has fewer helpers, never another
// result. Called under the pool's lock.
void Grow(WorkerPool& pool, int32_t wanted) {
    while (int32_t(pool.workers.size()) < wanted) {
        WorkArea* work = static_cast<WorkArea*>(std::malloc(WORK_AREA_BYTES));
        if (!work) return;
        try {
            pool.workers.emplace_back(Worker_Loop, &pool, work);
        } catch (const std::system_error&) {
            std::free(work);
            return;
        } catch (const std::bad_alloc&) {
            std::free(work);
            return;
        }
    }
}

}  // namespace

int32_t Core_Count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : int32_t(std::min<unsigned>(cores, INT32_MAX));
}

int32_t Participants(int32_t threads) {
    if (threads == 0) threads = Core_Count();
    return std::max<int32_t>(1, std::min<int32_t>(threads, MAX_PARTICIPANTS));
}

void Run_Task(WorkerPool& pool, PoolTask& task, int32_t helpers, WorkArea& caller_work) {
    task.tickets = 0;
    task.running = 0;
    if (helpers > 0) {
        std::unique_lock<std::mutex> held(pool.lock);
        if (!pool.stopping) {
            Grow(pool, helpers);
            task.tickets = std::min<int32_t>(helpers, int32_t(pool.workers.size()));
            if (task.tickets > 0) {
                pool.queue.push_back(&task);
                pool.queued.store(int32_t(pool.queue.size()), std::memory_order_relaxed);
            }
        }
        const int32_t left = task.tickets > 0 ? Tickets_Left(pool) : 0;
        held.unlock();
        Wake(pool, left);
    }
    task.run(task.context, caller_work);
    if (helpers <= 0) return;
    // Tickets no worker took are withdrawn; then the task waits for those
    // that did.
    std::unique_lock<std::mutex> held(pool.lock);
    if (task.tickets > 0) {
        pool.queue.erase(std::find(pool.queue.begin(), pool.queue.end(), &task));
        pool.queued.store(int32_t(pool.queue.size()), std::memory_order_relaxed);
        task.tickets = 0;
    }
    pool.task_done.wait(held, [&task] { return task.running == 0; });
}

void Stop_Pool(WorkerPool& pool) {
    {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.stopping = true;
        pool.work_ready.notify_all();
    }
    for (std::thread& t : pool.workers) {
        if (t.joinable()) t.join();
    }
    pool.workers.clear();
}

WorkerPool::~WorkerPool() { Stop_Pool(*this); }

void Pause_Briefly() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

WorkerPool& Library_Pool() {
    static WorkerPool pool;
    return pool;
}

}  // namespace velquist
