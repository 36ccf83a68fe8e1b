#include "StateFolder.h"

#include <QStandardPaths>

using namespace Qt::StringLiterals;

QString userStateFolder()
{
    // %LOCALAPPDATA%: the user's own, and not carried to other machines.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/zeved"_s;
}
