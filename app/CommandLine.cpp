#include "CommandLine.h"

#include "ConsoleOutput.h"
#include "FileNameBytes.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>

#include <initializer_list>

using namespace Qt::StringLiterals;

namespace {

const QString ProgramName = u"zeved"_s;

// The options that Qt's application object takes for itself, so that they can
// be told from unknown ones before it exists.
void addQtOptions(QCommandLineParser &parser)
{
    const auto add = [&parser](std::initializer_list<const char *> names, bool takesValue) {
        for (const char *name : names) {
            QCommandLineOption option(QString::fromLatin1(name));
            if (takesValue)
                option.setValueName(u"value"_s);
            option.setFlags(QCommandLineOption::HiddenFromHelp);
            parser.addOption(option);
        }
    };
    add({"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry",
         "qwindowtitle", "title", "qwindowicon", "icon", "session", "style", "stylesheet",
         "qmljsdebugger", "display", "name", "visual"},
        true);
    add({"reverse", "testability", "widgetcount", "qdevel", "qdebug", "nograb", "dograb"}, false);
}

} // namespace

CommandLine readCommandLine(const QStringList &arguments, QtOptions qtOptions)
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
    if (qtOptions == QtOptions::StillGiven)
        addQtOptions(parser);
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
    writeToConsole(commandLine.request == CommandLine::Request::Refuse ? ConsoleStream::Error
                                                                       : ConsoleStream::Output,
                   commandLine.output);
    return commandLine.exitStatus();
}
