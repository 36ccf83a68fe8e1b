#include "StagingFile.h"

#include "FileErrors.h"
#include "HeaderBlock.h"
#include "StageBlockIn.h"
#include "StateFolder.h"

#include <QDir>

QString stagingFilePath(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("Temp.txt"));
}

StagedBlock stageHeaderBlock(const QString &programFolder, const QString &stateFolder, const QStringList &lines)
{
    const QByteArray bytes = headerBlockBytes(lines);
    if (auto staged = stageBlockIn(programFolder, stateFolder, bytes))
        return *staged;
    if (!makeStateFolder(stateFolder))
        throw FileErrors::cannotCreate(stagingFilePath(stateFolder));
    if (auto staged = stageBlockIn(stateFolder, stateFolder, bytes))
        return *staged;
    throw FileErrors::cannotCreate(stagingFilePath(stateFolder));
}
