#pragma once

// Answers of file systems that Wine, whose file systems are Linux's, does not
// have, put in place of the system's for as long as a test holds one: FAT
// and exFAT, whose file IDs come from where a file's entry lies in its folder
// and so change when it is renamed; a redirector whose file IDs are 0; a
// synced cloud folder, whose files are reparse points; a share whose
// ReplaceFileW fails; a volume that does not take a flush; a share that does
// not answer. Every flush is recorded with what the folders held then.

#include "VolumeAnswers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QtEndian>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include <windows.h>

class ScriptedVolume : public VolumeAnswers
{
public:
    ScriptedVolume() { VolumeAnswers::use(this); }
    ~ScriptedVolume() override
    {
        VolumeAnswers::use(nullptr);
        releaseFolders();
        // A question left waiting in the background ends before the answers go.
        while (m_waiting.load() > 0)
            Sleep(10);
        if (m_release)
            CloseHandle(m_release);
    }
    ScriptedVolume(const ScriptedVolume &) = delete;
    ScriptedVolume &operator=(const ScriptedVolume &) = delete;

    // The name a file's handle has now, as the last two parts of its path
    // ("folder\name"), which is all the answers below go by.
    static QString nameOf(HANDLE file)
    {
        wchar_t buffer[32768];
        const DWORD length = GetFinalPathNameByHandleW(file, buffer, 32768, FILE_NAME_NORMALIZED);
        if (length == 0 || length >= 32768)
            return {};
        return tail(QString::fromWCharArray(buffer, int(length)));
    }
    // '*' stands for any characters, backslashes included.
    static bool tailMatches(const QString &pattern, const QString &tail)
    {
        QStringList parts = pattern.split(u'*');
        for (QString &part : parts)
            part = QRegularExpression::escape(part);
        const QRegularExpression expression(QRegularExpression::anchoredPattern(parts.join(u".*")),
                                            QRegularExpression::CaseInsensitiveOption);
        return expression.match(tail).hasMatch();
    }
    static QString tail(const QString &path)
    {
        const QFileInfo info(QDir::fromNativeSeparators(path));
        return (QFileInfo(info.path()).fileName() + u'\\' + info.fileName()).toLower();
    }

    // Empty: the system's answer.
    QString fileSystem;
    bool zeroIds = false;
    // IDs made from the file's name, as FAT's come from its entry's place.
    bool idsFromNames = false;
    // Tags by tail(path).
    QHash<QString, DWORD> tags;
    // Called instead of ReplaceFileW where set, with the number of the call.
    std::function<DWORD(int call, const std::wstring &replaced, const std::wstring &backup)> replace;
    // Flushes of files (and folders) whose tail is here fail, with this
    // error: an I/O error, or a volume that takes no flush
    // (ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED). A tail may hold '*'
    // for any characters: a temporary's random name.
    QStringList failingFlushes;
    DWORD flushError = ERROR_IO_DEVICE;
    // The room left on the disk, where set: a disk nearly full.
    std::optional<qint64> freeRoom;
    // Folders, by tail, whose attributes are asked and not answered until
    // releaseFolders().
    QStringList silentFolders;

    struct Flush
    {
        QString file;
        // What the watched folders held at that moment.
        QStringList entries;
    };
    QString watchedFolder;
    QList<Flush> flushes() const
    {
        QMutexLocker lock(&m_mutex);
        return m_flushes;
    }
    int replaceCalls() const { return m_replaceCalls; }
    bool stillAsking() const { return m_waiting.load() > 0; }

    void releaseFolders()
    {
        if (m_release)
            SetEvent(m_release);
    }

    QString fileSystemName(HANDLE file) override
    {
        return fileSystem.isEmpty() ? VolumeAnswers::fileSystemName(file) : fileSystem;
    }
    DWORD reparseTag(HANDLE file) override
    {
        const QString name = nameOf(file);
        return tags.contains(name) ? tags.value(name) : VolumeAnswers::reparseTag(file);
    }
    bool identify(HANDLE file, FileIdentity &identity) override
    {
        if (!VolumeAnswers::identify(file, identity))
            return false;
        if (zeroIds) {
            identity.index = 0;
            identity.indexHigh = 0;
        } else if (idsFromNames) {
            const QByteArray hash = QCryptographicHash::hash(nameOf(file).toUtf8(), QCryptographicHash::Sha1);
            identity.index = qFromLittleEndian<quint64>(hash.constData()) | 1;
            identity.indexHigh = 0;
        }
        return true;
    }
    DWORD replaceFile(const std::wstring &replaced, const std::wstring &replacement,
                      const std::wstring &backup) override
    {
        ++m_replaceCalls;
        if (replace)
            return replace(m_replaceCalls, replaced, backup);
        return VolumeAnswers::replaceFile(replaced, replacement, backup);
    }
    bool flush(HANDLE file) override
    {
        const QString name = nameOf(file);
        {
            QMutexLocker lock(&m_mutex);
            m_flushes.append({name, watchedFolder.isEmpty() ? QStringList() : entries(watchedFolder)});
        }
        if (std::any_of(failingFlushes.begin(), failingFlushes.end(),
                        [&](const QString &pattern) { return tailMatches(pattern, name); })) {
            SetLastError(flushError);
            return false;
        }
        return VolumeAnswers::flush(file);
    }
    qint64 freeBytes(const std::wstring &folder) override
    {
        return freeRoom ? *freeRoom : VolumeAnswers::freeBytes(folder);
    }
    DWORD folderAttributes(const std::wstring &folder) override
    {
        if (!silentFolders.contains(tail(QString::fromStdWString(folder))))
            return VolumeAnswers::folderAttributes(folder);
        ++m_waiting;
        WaitForSingleObject(m_release, INFINITE);
        --m_waiting;
        return INVALID_FILE_ATTRIBUTES;
    }

    static QStringList entries(const QString &folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

private:
    HANDLE m_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> m_waiting = 0;
    int m_replaceCalls = 0;
    mutable QMutex m_mutex;
    QList<Flush> m_flushes;
};
