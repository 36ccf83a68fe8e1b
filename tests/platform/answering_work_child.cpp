// Runs work through AnsweringWork in a program of its own, prints "ran" and
// ends, for tests that the program still ends after it: the end of the
// work's thread may leave behind what the program's exit then waits on.
//
//   answering_work_child <work> <runs>
//
// <work>  quick    returns at once
//         filter   lists a folder through a name filter, as a repair looks
//                  for its notes and copies: Qt then keeps an object for its
//                  patterns on that thread, destroyed as the thread ends
// <runs>  how many times the work is run, one run after the other

#include "AnsweringWork.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

void listThroughFilter(const QString &folder)
{
    const QDir dir(folder);
    if (dir.entryList({QStringLiteral("leftover-*")}, QDir::Files | QDir::Hidden).size() != 1)
        std::puts("the filter did not find the one note");
}

bool makeNames(const QString &folder)
{
    for (int length = 1; length <= 200; length += 7) {
        QFile file(QDir(folder).filePath(QString(length, u'n')));
        if (!file.open(QIODevice::WriteOnly))
            return false;
    }
    QFile note(QDir(folder).filePath(QStringLiteral("leftover-") + QString(180, u'x')));
    return note.open(QIODevice::WriteOnly);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fputs("usage: answering_work_child quick|filter <runs>\n", stderr);
        return 2;
    }
    const char *kind = argv[1];
    const int runs = std::atoi(argv[2]);
    QApplication app(argc, argv);
    QTemporaryDir folder;
    std::function<void()> work;
    if (std::strcmp(kind, "quick") == 0) {
        work = [] {};
    } else if (std::strcmp(kind, "filter") == 0) {
        if (!folder.isValid() || !makeNames(folder.path())) {
            std::fputs("the folder could not be made\n", stderr);
            return 2;
        }
        work = [&folder] { listThroughFilter(folder.path()); };
    } else {
        std::fprintf(stderr, "unknown work: %s\n", kind);
        return 2;
    }
    for (int run = 0; run < runs; ++run)
        AnsweringWork::run([&](const AnsweringWork::Report &) { work(); });
    std::puts("ran");
    std::fflush(stdout);
    return 0;
}
