#include "InterfaceLanguage.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

using namespace Qt::StringLiterals;

namespace {

// Japanese faces whose Latin letters have their own widths, the one with the
// glyph widths of the designed face first.
QStringList proportionalJapaneseFamilies()
{
    return {u"IPAPGothic"_s, u"IPAexGothic"_s, u"Noto Sans CJK JP"_s};
}

bool setsLatinAtOneWidth(const QFont &font)
{
    const QFontMetricsF metrics(font);
    return metrics.horizontalAdvance(u'i') == metrics.horizontalAdvance(u'M');
}

// Message boxes, the progress window and the file dialog use the application
// font. Under a Japanese locale fontconfig may choose for it a face that sets
// every Latin letter at one width (IPAGothic), so that paths look typewritten;
// a proportional Japanese face of the same size takes its place.
void useProportionalApplicationFont()
{
    QFont font = QApplication::font();
    if (!setsLatinAtOneWidth(font))
        return;
    for (const QString &family : proportionalJapaneseFamilies()) {
        if (QFontDatabase::hasFamily(family)) {
            font.setFamilies({family});
            QApplication::setFont(font);
            return;
        }
    }
}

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

QString designedFontFamily()
{
    return u"ＭＳ Ｐゴシック"_s;
}

QStringList designedFontFamilies()
{
    // A face of that name, or of another of its names (fontconfig calls
    // IPAPGothic "IPA Pゴシック" under a Japanese locale), that Qt finds at
    // once. The designed face goes by its English name on other systems.
    const auto installed = [](const QString &family) { return QFontDatabase::isSmoothlyScalable(family); };
    if (installed(designedFontFamily()) || installed(u"MS PGothic"_s))
        return {designedFontFamily()};
    // Asked for by the name of a face it does not have, Qt has fontconfig sort
    // its whole font list once for every script of the window's texts before
    // it tries the substitutes: about a tenth of the start. The stand-ins
    // that are installed, asked for by name, come to the same faces at once.
    QStringList standIns = proportionalJapaneseFamilies();
    standIns.removeIf([&installed](const QString &family) { return !installed(family); });
    return standIns.isEmpty() ? QStringList{designedFontFamily()} : standIns;
}

bool usesJapaneseLocale()
{
    return QLocale::system().language() == QLocale::Japanese;
}

void mapDesignedFont()
{
    // A substitute is used only where the designed face is missing: on a
    // Japanese Windows it is there and is used as it stands.
    // IPAPGothic has the glyph widths of the designed face, so the designed
    // layout keeps its line breaks; plain fontconfig matching would pick a
    // wider face and clip the labels.
    QFont::insertSubstitutions(designedFontFamily(), proportionalJapaneseFamilies());
}

void installJapaneseInterface()
{
    mapDesignedFont();
    // Only boxes and dialogs use the application font: the window has its
    // designed one.
    useProportionalApplicationFont();

    auto *translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QLocale(QLocale::Japanese), u"qtbase"_s, u"_"_s, qtTranslationsFolder()))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}
