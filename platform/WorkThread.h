#pragma once

#include <functional>
#include <memory>

// Runs one job on a thread other than this one (WorkThread.cpp in unix/ and
// windows/). A leaf under AnsweringWork: it knows nothing of windows,
// progress or input.
class WorkThread final
{
public:
    // Calls `job`, which must not throw, on that thread, and returns at once.
    explicit WorkThread(std::function<void()> job);
    // Returns once `job` has returned and that thread holds nothing of it.
    ~WorkThread();
    WorkThread(const WorkThread &) = delete;
    WorkThread &operator=(const WorkThread &) = delete;

    struct Running;

private:
    std::shared_ptr<Running> m_running;
};
