#include "CommandLine.h"

#include "FileNameBytes.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

const QString ProgramName = u"zeved"_s;

} // namespace

CommandLine readCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Qt's own options are single-dash words ("-platform", "-style"): they are
    // read as whole words, never as a row of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        u"Repairs the animation data of Nuyu paint-chat logs (*.nylg, *.tmp).\n"
        "ぬゆ絵チャットのアニメデータを修正するツール"_s);
    // Own help and version options: Qt's would add --help-all, whose list of
    // Qt options needs the application object that help goes without.
    const QCommandLineOption help({u"h"_s, u"help"_s}, u"Displays this help and exits."_s);
    const QCommandLineOption version({u"v"_s, u"version"_s},
                                     u"Displays the version and exits."_s);
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument(
        u"FILE"_s,
        u"Logs to open, handled as if dropped on the window: one log is selected "
        "for OK, another kind of file is refused, several files are repaired "
        "after one confirmation."_s,
        u"[FILE...]"_s);

    const bool understood = parser.parse(arguments);
    CommandLine line;
    if (parser.isSet(help)) {
        line.request = CommandLine::Request::Help;
        // Without an application object Qt cannot name the program itself.
        line.output = parser.helpText().replace(u"<executable_name>"_s, ProgramName);
    } else if (parser.isSet(version)) {
        line.request = CommandLine::Request::Version;
        line.output = ProgramName + u' ' + QStringLiteral(ZEVED_VERSION) + u'\n';
    } else if (!understood) {
        line.request = CommandLine::Request::Refuse;
        line.output = ProgramName + u": "_s + parser.errorText() + u'\n'
            + u"Try 'zeved --help' for more information.\n"_s;
    } else {
        const QStringList positional = parser.positionalArguments();
        const QDir current(FileNameBytes::currentFolder());
        for (const QString &file : positional)
            line.files.append(file.isEmpty() ? file : QDir::cleanPath(current.absoluteFilePath(file)));
    }
    return line;
}

int answerAtOnce(const CommandLine &commandLine)
{
    std::FILE *stream = commandLine.request == CommandLine::Request::Refuse ? stderr : stdout;
    std::fputs(commandLine.output.toLocal8Bit().constData(), stream);
    std::fflush(stream);
    return commandLine.exitStatus();
}
