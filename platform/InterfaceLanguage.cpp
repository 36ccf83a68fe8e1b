#include "InterfaceLanguage.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

using namespace Qt::StringLiterals;

QString designedFontFamily()
{
    return u"ＭＳ Ｐゴシック"_s;
}

bool usesJapaneseLocale()
{
    return QLocale::system().language() == QLocale::Japanese;
}

namespace {

// Qt's Japanese texts: built into the program where it carries them (a
// Windows build, which has no shared Qt install), else from the Qt install.
QString qtTranslationsFolder()
{
    const QString builtIn = u":/translations"_s;
    if (QFileInfo::exists(builtIn + u"/qtbase_ja.qm"_s))
        return builtIn;
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

} // namespace

void installJapaneseInterface()
{
#ifndef Q_OS_WIN
    // On Windows the designed face is there as it stands.
    // IPAPGothic has the glyph widths of the designed face, so the designed
    // layout keeps its line breaks; plain fontconfig matching would pick a
    // wider face and clip the labels.
    QFont::insertSubstitutions(designedFontFamily(),
                               {u"IPAPGothic"_s, u"IPAexGothic"_s, u"Noto Sans CJK JP"_s});
#endif

    auto *translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QLocale(QLocale::Japanese), u"qtbase"_s, u"_"_s, qtTranslationsFolder()))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}
