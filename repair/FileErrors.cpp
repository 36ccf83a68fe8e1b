#include "FileErrors.h"

using namespace Qt::StringLiterals;

namespace FileErrors {

RepairError cannotCreate(const QString &path)
{
    return RepairError(u"ファイル %1 を作成できません"_s.arg(path));
}

RepairError cannotOpen(const QString &path)
{
    return RepairError(u"ファイル %1 は開けません"_s.arg(path));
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

} // namespace FileErrors
