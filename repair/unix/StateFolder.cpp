#include "StateFolder.h"

#include <QDir>

using namespace Qt::StringLiterals;

QString userStateFolder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as the XDG base directories require.
    if (!QDir::isAbsolutePath(base))
        base = QDir::homePath() + u"/.local/state"_s;
    return base + u"/zeved"_s;
}
