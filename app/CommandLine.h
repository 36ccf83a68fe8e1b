#pragma once

#include <QString>
#include <QStringList>

// What the program was asked to do on its command line: `zeved [FILE...]`.
struct CommandLine
{
    enum class Request {
        // Show the window and hand it the files, if any.
        Start,
        // Print `output` to stdout and end with status 0.
        Help,
        Version,
        // Print `output` to stderr and end with status 2.
        Refuse,
    };

    Request request = Request::Start;
    // Absolute paths, in the order given; a name the file manager passes stays
    // as it is, whether or not it exists.
    QStringList files;
    QString output;

    // Whether the program ends at once, printing `output`, without any window.
    bool endsAtOnce() const { return request != Request::Start; }
    int exitStatus() const { return request == Request::Refuse ? 2 : 0; }
};

// Whether Qt's own options (-platform, -display, -style...) are still among
// the arguments: they are, before the application object has taken them out.
enum class QtOptions { Taken, StillGiven };

// Reads the arguments, the program's own path first. Help and version win over
// anything else given with them, an unknown option refuses the whole line, and
// relative paths are taken from the current folder.
CommandLine readCommandLine(const QStringList &arguments, QtOptions qtOptions = QtOptions::Taken);

// Prints the output of a command line that ends at once and gives its exit status.
int answerAtOnce(const CommandLine &commandLine);
