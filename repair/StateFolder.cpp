/*
 * Makes the state folder when it is missing; one already there keeps the permissions it has.
 */
#include "StateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool makeStateFolder(const QString &folder)
{
    if (QFileInfo(folder).isDir())
        return true;
    if (!QDir().mkpath(folder))
        return false;
    return QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
