#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

class QProgressDialog;
class QWidget;

// A modal progress window for work that runs on the user-interface thread. It
// appears only once the work has taken longer than `delay`, keeps the windows
// painted from then on, and offers no cancel: while it is up no click, key or
// drop reaches the window behind it.
class ProgressWindow
{
public:
    // Describes the progress in words, e.g. "3 / 10".
    using Describe = std::function<QString(qint64 done, qint64 total)>;

    ProgressWindow(QWidget *parent, Describe describe, qint64 total,
                   std::chrono::milliseconds delay = defaultDelay());
    ~ProgressWindow();
    ProgressWindow(const ProgressWindow &) = delete;
    ProgressWindow &operator=(const ProgressWindow &) = delete;

    void setProgress(qint64 done);
    // A total below 0: waiting, with no end that can be told.
    void setProgress(qint64 done, qint64 total);

    // About a second; tests shorten it.
    static std::chrono::milliseconds defaultDelay();
    static void setDefaultDelay(std::chrono::milliseconds delay);

private:
    void showIfDue();
    void update();

    QWidget *m_parent;
    Describe m_describe;
    qint64 m_done = 0;
    qint64 m_total;
    std::chrono::milliseconds m_delay;
    QElapsedTimer m_clock;
    QElapsedTimer m_sinceRepaint;
    QPointer<QProgressDialog> m_dialog;
};
