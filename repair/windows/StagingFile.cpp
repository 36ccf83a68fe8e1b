#include "StageBlockIn.h"

#include "FileErrors.h"
#include "LeftoverNote.h"
#include "VolumeAnswers.h"
#include "WindowsFile.h"

#include <QDir>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <optional>

using namespace Qt::StringLiterals;
using WindowsFile::Handle;

namespace {

// Only a plain file is replaced: not a folder, not a link (whose target the
// user meant), not one the user made read-only. A file that is another kind
// of reparse point is a plain file: OneDrive makes every file it synced a
// cloud placeholder, Temp.txt beside a program on the Desktop included.
bool mayReplace(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        && !WindowsFile::isLinkTag(WindowsFile::reparseTagAt(path));
}

} // namespace

// Writes the staging file in `folder` whole: a new file moved over the old
// one, so that a reader (another instance included) sees the old block or the
// new one, never a part. The bytes returned are read back from that new file
// through its own handle, so they are this repair's block even when another
// instance replaces the staging file meanwhile. Empty optional wherever the
// folder cannot take a new staging file: it takes no new file, or the move
// into place keeps failing (another program holds Temp.txt for longer than a
// repair waits, a sync client or a share refuses); the caller then tries the
// state folder. A Temp.txt that the user made something else than a plain
// file is refused.
std::optional<StagedBlock> stageBlockIn(const QString &folder, const QString &stateFolder, const QByteArray &bytes)
{
    const QString path = stagingFilePath(folder);
    const std::wstring target = WindowsFile::win32Path(path);
    const QString name = u"Temp.txt.%1.new"_s.arg(qulonglong(QRandomGenerator::system()->generate64()), 16, 16, QChar(u'0'));
    const std::wstring temporary = WindowsFile::win32Path(QDir(folder).filePath(name));
    const LeftoverNote note(stateFolder, QDir(folder).filePath(name));

    // Only the move into place may open it meanwhile.
    Handle file(CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.isOpen())
        return {};
    // Where the file system cannot mark it, the file is removed by name on
    // every failure below instead.
    const bool marked = WindowsFile::markForDeletion(file.get(), true);
    bool moved = false;
    const auto removeOnFailure = qScopeGuard([&] {
        if (moved)
            return;
        if (!marked || !WindowsFile::markForDeletion(file.get(), true)) {
            file = Handle();
            DeleteFileW(temporary.c_str());
        }
    });

    if (!mayReplace(target))
        throw FileErrors::cannotCreate(path);
    if (!WindowsFile::writeAll(file.get(), bytes.constData(), bytes.size())
        || !VolumeAnswers::current().flush(file.get())) {
        throw FileErrors::writeError();
    }
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN))
        throw FileErrors::readError();
    QByteArray readBack(bytes.size() + 1, Qt::Uninitialized);
    const qint64 got = WindowsFile::readUpTo(file.get(), readBack.data(), readBack.size());
    if (got < 0)
        throw FileErrors::readError();
    readBack.truncate(got);
    if (readBack != bytes)
        throw FileErrors::readError();

    if (marked && !WindowsFile::markForDeletion(file.get(), false))
        return {};
    const bool replaced = WindowsFile::retryWhileBusy([&] {
        return MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
            != FALSE;
    });
    if (!replaced)
        return {};
    moved = true;
    return StagedBlock{path, readBack};
}
