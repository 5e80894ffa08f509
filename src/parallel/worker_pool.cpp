#include "parallel/worker_pool.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace velquist {
namespace {

void Worker_Loop(WorkerPool* pool, WorkArea* work) {
    std::unique_lock<std::mutex> held(pool->lock);
    for (;;) {
        pool->work_ready.wait(held, [pool] { return pool->stopping || !pool->queue.empty(); });
        if (pool->stopping) break;
        PoolTask* task = pool->queue.front();
        if (--task->tickets == 0) pool->queue.pop_front();
        ++task->running;
        held.unlock();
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
        std::lock_guard<std::mutex> held(pool.lock);
        if (!pool.stopping) {
            Grow(pool, helpers);
            task.tickets = std::min<int32_t>(helpers, int32_t(pool.workers.size()));
            if (task.tickets > 0) {
                pool.queue.push_back(&task);
                pool.work_ready.notify_all();
            }
        }
    }
    task.run(task.context, caller_work);
    if (helpers <= 0) return;
    // Tickets no worker took are withdrawn; then the task waits for those
    // that did.
    std::unique_lock<std::mutex> held(pool.lock);
    if (task.tickets > 0) {
        pool.queue.erase(std::find(pool.queue.begin(), pool.queue.end(), &task));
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

WorkerPool& Library_Pool() {
    static WorkerPool pool;
    return pool;
}

}  // namespace velquist
