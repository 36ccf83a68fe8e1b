/*
 * Builds the Japanese messages for failed or interrupted repairs and only returns them: throwing
 * or showing one is left to the caller. Each path goes through FileNameBytes::display first, since
 * paths are held in the program's own string form.
 */
#include "FileErrors.h"

#include "FileNameBytes.h"

using namespace Qt::StringLiterals;

namespace FileErrors {

RepairError cannotCreate(const QString &path)
{
    return RepairError(u"ファイル %1 を作成できません"_s.arg(FileNameBytes::display(path)));
}

RepairError cannotOpen(const QString &path)
{
    return RepairError(u"ファイル %1 は開けません"_s.arg(FileNameBytes::display(path)));
}

RepairError readError()
{
    return RepairError(u"ストリームからの読み込みエラー"_s);
}

RepairError writeError()
{
    return RepairError(u"ストリームへの書き込みエラー"_s);
}

RepairError outOfMemory()
{
    return RepairError(u"メモリストリームの拡大中にメモリが足りなくなりました"_s);
}

RepairError oldBytesKeptAt(const QString &error, const QString &copyPath)
{
    // One arg() call fills both places in a single pass, so a "%2" within `error`, as from a file
    // named "a%2.log", stays as it is; chained calls would put the copy's path there.
    return RepairError(u"%1\n元の内容は %2 に残っています"_s.arg(error, FileNameBytes::display(copyPath)));
}

QString keptAside(const QString &path)
{
    return u"修正前のファイルに書き込まれた内容は %1 に残っています"_s.arg(FileNameBytes::display(path));
}

// `path` is where the old content is kept, not the file whose writing is unconfirmed.
QString notKnownOnDisk(const QString &path)
{
    return u"ディスクに書き込まれたことはまだ確かめられていません。元の内容は %1 に残っています"_s.arg(
        FileNameBytes::display(path));
}

QString interruptedRepairUndone(const QString &log)
{
    return u"修正の途中で終了したファイル %1 を元に戻しました"_s.arg(FileNameBytes::display(log));
}

QString interruptedRepairNotUndone(const QString &log, const QString &copyPath)
{
    return u"修正の途中で終了したファイル %1 を元に戻せませんでした。元の内容は %2 にあります"_s.arg(
        FileNameBytes::display(log), FileNameBytes::display(copyPath));
}

} // namespace FileErrors
