#include "ErrorDisplay.h"
#include "InterfaceLanguage.h"
#include "QtDialogs.h"
#include "RepairError.h"
#include "SystemSound.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Set when a box had to be closed by the watchdog: the act did not close it.
bool g_boxLeftOpen = false;
// Set when a box never became the active window, so no key could reach it.
bool g_boxNeverActive = false;

// Waits for the next modal box, hands it to `act` and lets the act close it.
// The box is opened by the code under test after this is armed. The act runs
// only once the box is the active window: a box is shown before the window
// system activates it, and until then its mnemonics (Alt+Y) are not matched,
// as a user's keys would not reach it either. Should the box never become
// active, or the act fail to close it, a watchdog closes it, so that a
// failure cannot hang the run.
void whenModalOpens(std::function<void(QWidget *)> act)
{
    auto *poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(10);
    auto *sinceShown = new QElapsedTimer;
    QObject::connect(poll, &QObject::destroyed, [sinceShown] { delete sinceShown; });
    QObject::connect(poll, &QTimer::timeout, poll, [poll, sinceShown, act = std::move(act)] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (!modal->isActiveWindow()) {
            if (!sinceShown->isValid())
                sinceShown->start();
            else if (sinceShown->hasExpired(5000)) {
                poll->stop();
                g_boxNeverActive = true;
                modal->close();
                poll->deleteLater();
            }
            return;
        }
        poll->stop();
        act(modal);
        QTimer::singleShot(5000, poll, [poll, modal = QPointer<QWidget>(modal)] {
            if (modal && modal->isVisible()) {
                g_boxLeftOpen = true;
                modal->close();
            }
            poll->deleteLater();
        });
    });
    poll->start();
}

struct BoxSeen
{
    QString className;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QString defaultButton;
};

BoxSeen describe(QWidget *modal)
{
    BoxSeen seen;
    seen.className = QString::fromLatin1(modal->metaObject()->className());
    seen.title = modal->windowTitle();
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        seen.text = box->text();
        seen.icon = box->icon();
        for (QAbstractButton *button : box->buttons())
            seen.buttons << button->text();
        if (box->defaultButton())
            seen.defaultButton = box->defaultButton()->text();
    }
    return seen;
}

} // namespace

class TestQtDialogs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void plainMessage_data();
    void plainMessage();
    void warningConfirmation_data();
    void warningConfirmation();
    void errorDisplay();
    void openDialogAcceptsATypedNewName();
    void openDialogCancelled();
    void soundsAreHarmlessWithoutASoundDevice();

    void errorTextGetsAFullStop_data();
    void errorTextGetsAFullStop();
    void commandErrorsReachTheErrorDisplay();
};

void TestQtDialogs::initTestCase()
{
    QApplication::setApplicationName(u"zeved"_s);
    installJapaneseInterface();
}

void TestQtDialogs::cleanup()
{
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
    // Reset before checking, so one case's failure is not repeated by every later one.
    const bool neverActive = std::exchange(g_boxNeverActive, false);
    const bool leftOpen = std::exchange(g_boxLeftOpen, false);
    QVERIFY2(!neverActive, "a box never became the active window and had to be closed");
    QVERIFY2(!leftOpen, "a box was left open and had to be closed");
}

void TestQtDialogs::plainMessage_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Enter") << int(Qt::Key_Return);
    QTest::newRow("Esc") << int(Qt::Key_Escape);
}

void TestQtDialogs::plainMessage()
{
    QFETCH(int, key);

    BoxSeen seen;
    whenModalOpens([&](QWidget *modal) {
        seen = describe(modal);
        QTest::keyClick(modal, Qt::Key(key));
    });
    QtDialogs().showMessage(u"修正しました"_s);

    QCOMPARE(seen.className, u"QMessageBox"_s);
    QCOMPARE(seen.title, u"zeved"_s);
    QCOMPARE(seen.text, u"修正しました"_s);
    QCOMPARE(seen.icon, QMessageBox::NoIcon);
    QCOMPARE(seen.buttons, QStringList{u"OK"_s});
}

void TestQtDialogs::warningConfirmation_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("expected");
    QTest::newRow("Enter presses Yes") << u"enter"_s << true;
    QTest::newRow("Alt+Y") << u"alt-y"_s << true;
    QTest::newRow("Esc answers No") << u"esc"_s << false;
    QTest::newRow("No clicked") << u"no"_s << false;
    QTest::newRow("closed by the window's close button") << u"close"_s << false;
}

void TestQtDialogs::warningConfirmation()
{
    QFETCH(QString, how);
    QFETCH(bool, expected);

    BoxSeen seen;
    whenModalOpens([&](QWidget *modal) {
        seen = describe(modal);
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (how == u"enter"_s)
            QTest::keyClick(modal, Qt::Key_Return);
        else if (how == u"alt-y"_s)
            QTest::keyClick(modal, Qt::Key_Y, Qt::AltModifier);
        else if (how == u"esc"_s)
            QTest::keyClick(modal, Qt::Key_Escape);
        else if (how == u"no"_s)
            QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
        else
            modal->close();
    });
    const bool answer = QtDialogs().confirmWarning(
        u"2個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s);

    QCOMPARE(answer, expected);
    QCOMPARE(seen.title, u"警告"_s);
    QCOMPARE(seen.icon, QMessageBox::Warning);
    QCOMPARE(seen.text,
             u"2個のファイルを修正します。よろしいですか？\n(nylg/tmp以外のファイルは無視されます）"_s);
    QCOMPARE(seen.buttons.size(), 2);
    QVERIFY(seen.buttons.contains(u"はい(&Y)"_s));
    QVERIFY(seen.buttons.contains(u"いいえ(&N)"_s));
    QCOMPARE(seen.defaultButton, u"はい(&Y)"_s);
}

void TestQtDialogs::errorDisplay()
{
    BoxSeen seen;
    whenModalOpens([&](QWidget *modal) {
        seen = describe(modal);
        QTest::keyClick(modal, Qt::Key_Return);
    });
    QtDialogs().showError(u"ファイル /x/a.nylg は開けません."_s);

    QCOMPARE(seen.title, u"zeved"_s);
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.text, u"ファイル /x/a.nylg は開けません."_s);
    QCOMPARE(seen.buttons, QStringList{u"OK"_s});
}

void TestQtDialogs::openDialogAcceptsATypedNewName()
{
    QTemporaryDir folder;
    const QString previous = folder.filePath(u"previous.nylg"_s);
    const QString typed = folder.filePath(u"まだない.txt"_s);
    QString startName;
    QString filters;
    QString acceptText;
    whenModalOpens([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        filters = dialog->nameFilters().join(u';');
        auto *name = dialog->findChild<QLineEdit *>(u"fileNameEdit"_s);
        QVERIFY(name);
        startName = name->text();
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        acceptText = buttons->button(QDialogButtonBox::Open)->text();
        name->setText(typed);
        QTest::keyClick(name, Qt::Key_Return);
    });
    const auto chosen = QtDialogs().getOpenFileName(nullptr, u"ぬゆ絵チャットログファイル"_s,
                                                    u"*.tmp;*.nylg"_s, previous);

    QCOMPARE(chosen, std::optional<QString>(typed));
    QCOMPARE(startName, u"previous.nylg"_s);
    QCOMPARE(filters, u"ぬゆ絵チャットログファイル (*.tmp *.nylg)"_s);
    // Qt's own texts follow the Japanese interface.
    QCOMPARE(acceptText, u"開く(&O)"_s);
}

void TestQtDialogs::openDialogCancelled()
{
    whenModalOpens([](QWidget *modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    const auto chosen = QtDialogs().getOpenFileName(nullptr, u"ぬゆ絵チャットログファイル"_s,
                                                    u"*.tmp;*.nylg"_s, QString());
    QVERIFY(!chosen.has_value());
}

void TestQtDialogs::soundsAreHarmlessWithoutASoundDevice()
{
    QElapsedTimer clock;
    clock.start();
    QtDialogs dialogs;
    dialogs.messageBeep(Beep::Information);
    dialogs.messageBeep(Beep::Default);
    // Returns at once: a missing sound server must not stall a message box.
    QVERIFY2(clock.elapsed() < 5000, "playing a sound blocked");
}

void TestQtDialogs::errorTextGetsAFullStop_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("Japanese text") << u"ストリームへの書き込みエラー"_s << u"ストリームへの書き込みエラー."_s;
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("full stop") << u"done."_s << u"done."_s;
    QTest::newRow("blank") << u"done "_s << u"done "_s;
    QTest::newRow("exclamation mark") << u"done!"_s << u"done!"_s;
    QTest::newRow("comma") << u"done,"_s << u"done,"_s;
    QTest::newRow("hyphen") << u"done-"_s << u"done-"_s;
    QTest::newRow("slash, just above the full stop") << u"done/"_s << u"done/."_s;
    QTest::newRow("letter") << u"done"_s << u"done."_s;
}

void TestQtDialogs::errorTextGetsAFullStop()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(errorDisplayText(text), shown);
}

void TestQtDialogs::commandErrorsReachTheErrorDisplay()
{
    QString shown;
    BoxSeen seen;
    whenModalOpens([&](QWidget *modal) {
        seen = describe(modal);
        QTest::keyClick(modal, Qt::Key_Return);
    });
    QtDialogs dialogs;
    runCommand(dialogs, [] { throw RepairError(u"ファイル /x/Temp.txt を作成できません"_s); });
    QCOMPARE(seen.text, u"ファイル /x/Temp.txt を作成できません."_s);
    QCOMPARE(seen.icon, QMessageBox::Critical);

    bool ran = false;
    runCommand(dialogs, [&] { ran = true; });
    QVERIFY(ran);
}

QTEST_MAIN(TestQtDialogs)
#include "tst_qtdialogs.moc"
