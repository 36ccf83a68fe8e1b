#pragma once

#include <QtGlobal>

#include <functional>

// Runs work that may take long (a repair, the start's put-back) on a thread
// of its own, while this thread keeps answering the window system: windows
// are painted and moved, the system never takes the program for hung, and
// the progress it reports is shown. While it runs no click, key, wheel, drop
// or close reaches any window: a repair is not started twice, nor the
// window closed under it. Returns once the work has ended, rethrowing here
// whatever it threw.
namespace AnsweringWork {

// Called on the work's thread; `progress`, given to run(), is then called on
// this one with the latest report (0 and 0 until the first), at once and a
// few times a second after. WaitingWithoutEnd: a total for work that can
// tell no end.
using Report = std::function<void(qint64 done, qint64 total)>;
constexpr qint64 WaitingWithoutEnd = -1;

void run(const std::function<void(const Report &report)> &work, const Report &progress = {});

// Whether work is running now: input that comes past Qt's events (a drop
// from the Windows shell) is turned away meanwhile.
bool isRunning();

} // namespace AnsweringWork
