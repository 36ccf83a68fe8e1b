/*
 * Splits the wide command line itself until the application object exists; from then on returns
 * Qt's list, which lacks the options Qt took.
 */
#include "ProgramArguments.h"

#include <QCoreApplication>

#include <windows.h>
#include <shellapi.h>

QStringList programArguments(int, char *[])
{
    if (QCoreApplication::instance())
        return QCoreApplication::arguments();
    QStringList arguments;
    int count = 0;
    if (wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            arguments.append(QString::fromWCharArray(words[i]));
        LocalFree(words);
    }
    return arguments;
}
