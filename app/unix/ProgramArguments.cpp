/*
 * Decodes every argv entry through FileNameBytes, in order, the program's path first.
 */
#include "ProgramArguments.h"

#include "FileNameBytes.h"

QStringList programArguments(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(FileNameBytes::decode(argv[i]));
    return arguments;
}
