// The two sounds reach Windows as the MessageBeep types the program promises:
// the information sound and the default one.

#include "QtDialogs.h"
#include "MessageBeep.h"

#include <QTest>

#include <windows.h>

namespace {

QList<unsigned> g_played;

bool recordMessageBeep(unsigned type)
{
    g_played.append(type);
    return true;
}

} // namespace

class TestMessageBeep : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void soundsAreTheMessageBeepTypes();
};

void TestMessageBeep::soundsAreTheMessageBeepTypes()
{
    const MessageBeepCall real = replaceMessageBeep(recordMessageBeep);
    QtDialogs dialogs;
    dialogs.messageBeep(zeved::Beep::Information);
    dialogs.messageBeep(zeved::Beep::Default);
    replaceMessageBeep(real);

    QCOMPARE(g_played, (QList<unsigned>{MB_ICONINFORMATION, 0}));
    QCOMPARE(unsigned(MB_ICONINFORMATION), 0x40u);
}

QTEST_MAIN(TestMessageBeep)
#include "tst_messagebeep.moc"
