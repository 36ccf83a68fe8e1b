#include "StagingFile.h"

#include <QDir>

QString stagingFilePath(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("Temp.txt"));
}
