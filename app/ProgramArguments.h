#pragma once

#include <QStringList>

// The program's arguments, its own path first, every character of a file name
// intact. Once the application object exists, without Qt's own options, which
// it has taken out of argc and argv.
//
// Linux: argv's bytes, since a file name need not be UTF-8, which Qt's own
// list assumes (see FileNameBytes).
// Windows: the wide command line; the narrow argv cannot hold every name.
QStringList programArguments(int argc, char *argv[]);
