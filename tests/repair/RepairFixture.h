#pragma once

// Small helpers shared by the repair tests on every system: the blocks as
// they must appear in a file, reading, writing and listing files, and a
// repair whose error is caught.

#include "RepairCurrentFile.h"
#include "RepairError.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace fixture {

// Written out by hand rather than built by the code under test.
inline const QByteArray DefaultBlock = "layer_count=2\r\nlayer_max=2\r\nlayer_last=2\r\n"
                                       "image_width=900\r\nimage_height=1200\r\n"
                                       "count_lines=6000\r\nquality=1\r\n";
inline const QByteArray ZeroBlock = "layer_count=2\r\nlayer_max=2\r\nlayer_last=2\r\n"
                                    "image_width=0\r\nimage_height=0\r\n"
                                    "count_lines=0\r\nquality=1\r\n";

inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
        && file.flush();
}

// Bytes without structure, so that a byte out of place cannot go unnoticed.
inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

// Everything in a folder, hidden files included, sorted by name.
inline QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// A program folder and a log beside it, in a temporary folder of their own,
// and the user's state folder in another, so that no test reaches the real one.
struct Folders
{
    QTemporaryDir root;
    QTemporaryDir stateHome;
    QString programFolder;
    QString staging;
    QString state;

    Folders()
    {
        QDir(root.path()).mkdir(QStringLiteral("program"));
        programFolder = root.filePath(QStringLiteral("program"));
        staging = programFolder + QStringLiteral("/Temp.txt");
        state = stateHome.filePath(QStringLiteral("zeved"));
    }

    RepairContext context(const QString &log, UserFeedback &feedback, CopyProgress progress = {}) const
    {
        return {log, [] { return RepairSettings{}; }, programFolder, feedback, std::move(progress), state};
    }
};

// The error text of a repair; empty when it succeeded.
// The error the repair ended with, or empty; what it told beside a success
// in `note`.
inline QString repairAndCatch(const RepairContext &context, QString *note = nullptr)
{
    try {
        const QString told = RepairCurrentFile(context);
        if (note)
            *note = told;
    } catch (const RepairError &error) {
        return error.text();
    }
    return {};
}

} // namespace fixture
