#include "WorkThread.h"

#include <QThread>

// A thread of Qt's own for each job, ended with it.
struct WorkThread::Running
{
    std::unique_ptr<QThread> thread;
};

WorkThread::WorkThread(std::function<void()> job)
    : m_running(std::make_shared<Running>())
{
    m_running->thread.reset(QThread::create(std::move(job)));
    m_running->thread->start();
}

WorkThread::~WorkThread()
{
    m_running->thread->wait();
}
