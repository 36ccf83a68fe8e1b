/*
 * Encodes the text as UTF-8, writes it through stdio and flushes at once.
 */
#include "ConsoleOutput.h"

#include <cstdio>

void writeToConsole(ConsoleStream stream, const QString &text)
{
    std::FILE *file = stream == ConsoleStream::Error ? stderr : stdout;
    std::fputs(text.toUtf8().constData(), file);
    std::fflush(file);
}
