#include "NewStagingFile.h"

#include "LeftoverNote.h"
#include "VolumeAnswers.h"
#include "WindowsFile.h"

#include <QDir>
#include <QRandomGenerator>

#include <optional>

using namespace Qt::StringLiterals;
using WindowsFile::Handle;

// The file has a name of its own beside Temp.txt from the start, named in a
// note first; it is marked to go when its handle closes until it is moved.
struct NewStagingFile::System
{
    QString folder;
    QString stateFolder;
    std::wstring target;
    std::wstring temporary;
    std::optional<LeftoverNote> note;
    Handle file;
    bool marked = false;
    bool moved = false;
};

NewStagingFile::NewStagingFile(const QString &folder, const QString &stagingFile, const QString &stateFolder)
    : m_system(new System{folder, stateFolder, WindowsFile::win32Path(stagingFile), {}, {}, {}})
{
}

NewStagingFile::~NewStagingFile()
{
    System &s = *m_system;
    if (!s.file.isOpen() || s.moved)
        return;
    // Where the file system cannot mark it, it is removed by name instead.
    if (!s.marked || !WindowsFile::markForDeletion(s.file.get(), true)) {
        s.file = Handle();
        // One that stays keeps its note: the next start removes it.
        if (!DeleteFileW(s.temporary.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND && s.note)
            s.note->keep();
    }
}

// Whatever keeps the file from being made, the state folder is tried. Where
// the note cannot be written the repair goes on without it: never
// StateFolderFailed.
NewStagingFile::Outcome NewStagingFile::create()
{
    System &s = *m_system;
    const QString name = u"Temp.txt.%1.new"_s.arg(qulonglong(QRandomGenerator::system()->generate64()), 16, 16, QChar(u'0'));
    s.temporary = WindowsFile::win32Path(QDir(s.folder).filePath(name));
    s.note.emplace(s.stateFolder, QDir(s.folder).filePath(name));
    // Only the move into place may open it meanwhile.
    s.file = Handle(CreateFileW(s.temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!s.file.isOpen())
        return Outcome::NoNewFileHere;
    s.marked = WindowsFile::markForDeletion(s.file.get(), true);
    return Outcome::Done;
}

// Not a folder, not a link (whose target the user meant), not one the user
// made read-only. A file that is another kind of reparse point is a plain
// file: OneDrive makes every file it synced a cloud placeholder, Temp.txt
// beside a program on the Desktop included.
bool NewStagingFile::mayReplace() const
{
    const std::wstring &path = m_system->target;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        && !WindowsFile::isLinkTag(WindowsFile::reparseTagAt(path));
}

NewStagingFile::Outcome NewStagingFile::writeDurably(const QByteArray &bytes)
{
    const HANDLE file = m_system->file.get();
    if (!WindowsFile::writeAll(file, bytes.constData(), bytes.size()))
        return Outcome::Failed;
    return WindowsFile::flush(file) ? Outcome::Done : Outcome::NoNewFileHere;
}

BackupFiles::Native NewStagingFile::file() const
{
    return WindowsFile::toNative(m_system->file.get());
}

// A move that keeps failing is no new file here: another program holds
// Temp.txt for longer than a repair waits, or a sync client or a share
// refuses; the state folder is tried then.
NewStagingFile::Outcome NewStagingFile::moveOver()
{
    System &s = *m_system;
    if (s.marked && !WindowsFile::markForDeletion(s.file.get(), false))
        return Outcome::NoNewFileHere;
    const bool replaced = WindowsFile::retryWhileBusy(
        [&] {
            return MoveFileExW(s.temporary.c_str(), s.target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                != FALSE;
        },
        WindowsFile::Denial::MayPass);
    if (!replaced)
        return Outcome::NoNewFileHere;
    s.moved = true;
    return Outcome::Done;
}
