#include "InterfaceLanguage.h"

#include <QCoreApplication>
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

void installJapaneseInterface()
{
    // IPAPGothic has the glyph widths of the designed face, so the designed
    // layout keeps its line breaks; plain fontconfig matching would pick a
    // wider face and clip the labels.
    QFont::insertSubstitutions(designedFontFamily(),
                               {u"IPAPGothic"_s, u"IPAexGothic"_s, u"Noto Sans CJK JP"_s});

    auto *translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QLocale(QLocale::Japanese), u"qtbase"_s, u"_"_s,
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}
