#include "WorkThread.h"

#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

// Every job runs on one thread, started with the first and never ended: the
// process ends it. With MinGW, a thread that ends runs the destructors of its
// thread_local objects after the emulated TLS has already freed their
// storage (GCC bug 80816). Qt keeps such an object, the slot for
// QRegularExpression's PCRE2 JIT stack, on every thread that matched a
// pattern, as a name filter of QDir does. Its destructor then reads freed
// memory inside the system's thread-end callback: where it finds no longer
// a null there, it frees what it finds, the callback swallows the fault but
// leaves winpthreads' key lock held, and the program waits for ever at its
// exit. A thread that never ends runs none of those destructors; the
// process gives their memory back.

namespace {

class LifelongThread final
{
public:
    // Never destroyed: its thread waits on these members until the process
    // ends, after the destructors of statics have run.
    static LifelongThread &instance()
    {
        static LifelongThread *const thread = new LifelongThread;
        return *thread;
    }

    void post(std::function<void()> job)
    {
        const std::lock_guard lock(m_lock);
        m_jobs.push_back(std::move(job));
        m_posted.notify_one();
    }

private:
    // A thread of Qt's own: one the system made without it, once it used a
    // QObject (a QFile), would be watched by another thread of Qt's.
    LifelongThread() { QThread::create([this] { serve(); })->start(); }

    [[noreturn]] void serve()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_lock);
                m_posted.wait(lock, [this] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_posted;
    // In order: work started while other work runs (from the window's
    // thread, which keeps answering) waits for that to end.
    std::deque<std::function<void()>> m_jobs;
};

} // namespace

// Shared by the job and the WorkThread: whichever lets go last frees it, so
// the job's last touch of the lock never meets a lock already destroyed.
struct WorkThread::Running
{
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

WorkThread::WorkThread(std::function<void()> job)
    : m_running(std::make_shared<Running>())
{
    LifelongThread::instance().post([running = m_running, job = std::move(job)]() mutable {
        // Destroyed before its end is told: what it refers to may go then.
        std::exchange(job, {})();
        const std::lock_guard lock(running->lock);
        running->done = true;
        running->ended.notify_one();
    });
}

WorkThread::~WorkThread()
{
    std::unique_lock lock(m_running->lock);
    m_running->ended.wait(lock, [this] { return m_running->done; });
}
