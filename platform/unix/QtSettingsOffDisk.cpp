/*
 * Points both QSettings formats, in both scopes, below /dev/null, where no file can be created;
 * QSettings objects made earlier keep their paths.
 */
#include "QtSettingsOffDisk.h"

#include <QSettings>

using namespace Qt::StringLiterals;

void keepQtSettingsOffDisk()
{
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(format, scope, u"/dev/null"_s);
    }
}
