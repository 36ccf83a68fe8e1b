#include "ErrorDisplay.h"
#include "InterfaceLanguage.h"
#include "QtDialogs.h"
#include "RepairError.h"
#include "SystemSound.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QTreeView>
#include <QCompleter>
#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QDirIterator>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QPlatformSurfaceEvent>
#include <QHash>
#include <QLayout>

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

// Hands every event of the application to `watch` while it lives.
class EventWatch : public QObject
{
public:
    explicit EventWatch(std::function<void(QObject *, QEvent *)> watch)
        : m_watch(std::move(watch))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        m_watch(watched, event);
        return false;
    }

private:
    std::function<void(QObject *, QEvent *)> m_watch;
};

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

// The user's home and configuration folder for the whole run, private to it,
// so that a test can see what would be kept there between runs. The
// configuration holds what an earlier file dialog would have left behind.
QTemporaryDir &privateHome()
{
    static QTemporaryDir home;
    return home;
}

QString rememberedFolder()
{
    return privateHome().filePath(u"remembered"_s);
}

QString qtSettingsFile()
{
    return privateHome().filePath(u".config/QtProject.conf"_s);
}

// What an earlier file dialog would have left in Qt's settings.
QByteArray earlierQtSettings()
{
    const QByteArray remembered = QUrl::fromLocalFile(rememberedFolder()).toEncoded();
    return "[FileDialog]\nhistory=" + remembered + "\nlastVisited=" + remembered + "\nviewMode=Detail\n";
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QStringList entriesUnder(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(folder).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

} // namespace

class TestQtDialogs : public QObject
{
    Q_OBJECT

public:
    static void initMain();

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void plainMessage_data();
    void plainMessage();
    void warningConfirmation_data();
    void warningConfirmation();
    void errorDisplay();
    void boxesUseAProportionalFont();
    void boxTextIsShownWhole_data();
    void boxTextIsShownWhole();
    void boxesKeepTheirSizeAndPlace();
    void openDialogAcceptsATypedNewName();
    void openDialogAcceptsATypedFullPath_data();
    void openDialogAcceptsATypedFullPath();
    void openDialogColumnsFitTheirTexts();
    void openDialogCancelled();
    void openDialogRemembersNothing();
    void soundsAreHarmlessWithoutASoundDevice();

    void errorTextGetsAFullStop_data();
    void errorTextGetsAFullStop();
    void commandErrorsReachTheErrorDisplay();
};

void TestQtDialogs::initMain()
{
    // Before the application exists: Qt reads these folders once.
    const QString home = privateHome().path();
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + u"/.config"_s));
    QDir().mkpath(rememberedFolder());
    QDir().mkpath(home + u"/.config"_s);
    QFile settings(qtSettingsFile());
    if (!settings.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(qtSettingsFile()));
    settings.write(earlierQtSettings());
}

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

    QCOMPARE(seen.className, u"MessageBox"_s);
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

void TestQtDialogs::boxesUseAProportionalFont()
{
    QFont font;
    whenModalOpens([&](QWidget *modal) {
        font = modal->findChild<QLabel *>(u"qt_msgbox_label"_s)->font();
        QTest::keyClick(modal, Qt::Key_Return);
    });
    QtDialogs().showMessage(u"ファイル /home/user/illuminate/MMMM.nylg"_s);

    // Latin letters of a path keep their own widths.
    const QFontMetricsF metrics(font);
    QVERIFY2(metrics.horizontalAdvance(u'i') < metrics.horizontalAdvance(u'M'), qPrintable(QFontInfo(font).family()));
    // Under a Japanese locale the face is a Japanese one, not a fallback for some characters.
    if (usesJapaneseLocale()) {
        QVERIFY2(QFontDatabase::writingSystems(QFontInfo(font).family()).contains(QFontDatabase::Japanese),
                 qPrintable(QFontInfo(font).family()));
    }
    // The progress window shows the same font.
    QCOMPARE(QApplication::font("QProgressDialog").family(), font.family());
}

void TestQtDialogs::boxTextIsShownWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("minimumLines");

    QTest::newRow("short") << u"修正しました"_s << 1;
    QTest::newRow("long name without a break point")
        << u"ファイル /x/%1.nylg は開けません."_s.arg(QString(200, u'a')) << 3;
    QTest::newRow("long Japanese path")
        << u"ファイル /home/user/%1最後のログ.nylg は開けません."_s.arg(u"とても長いフォルダの名前/"_s.repeated(12))
        << 3;
    QTest::newRow("two lines")
        << u"2個のファイルを修正します。よろしいですか？\n(nylg/tmp以外のファイルは無視されます）"_s << 2;
}

void TestQtDialogs::boxTextIsShownWhole()
{
    QFETCH(QString, text);
    QFETCH(int, minimumLines);

    QRect box;
    QRect textArea;
    QString shownText;
    QFont font;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    whenModalOpens([&](QWidget *modal) {
        box = modal->frameGeometry();
        // The label that shows the text: visible, and holding the box's text.
        const QList<QLabel *> labels = modal->findChildren<QLabel *>();
        for (QLabel *label : labels) {
            if (label->isVisible() && label->text() == qobject_cast<QMessageBox *>(modal)->text()) {
                textArea = QRect(label->mapTo(modal, label->contentsRect().topLeft()),
                                 label->contentsRect().size());
                shownText = label->text();
                font = label->font();
            }
        }
        QTest::keyClick(modal, Qt::Key_Return);
    });
    QtDialogs().showError(text);

    QCOMPARE(shownText, text);
    // Wrapped at half the screen's width, the box on the screen, centred.
    QVERIFY2(textArea.width() <= screen.width() / 2, qPrintable(QString::number(textArea.width())));
    QVERIFY(screen.contains(box));
    QVERIFY(qAbs(box.center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(box.center().y() - screen.center().y()) <= 1);
    // Every line fits the text area, a word longer than a line broken where it runs full.
    QTextDocument laidOut;
    laidOut.setDocumentMargin(0);
    laidOut.setDefaultFont(font);
    laidOut.setPlainText(text);
    laidOut.setTextWidth(textArea.width());
    QVERIFY2(laidOut.size().height() <= textArea.height() + 1,
             qPrintable(u"%1 px of text in %2 px"_s.arg(laidOut.size().height()).arg(textArea.height())));
    QVERIFY(laidOut.size().width() <= textArea.width() + 1);
    QVERIFY(textArea.height() >= minimumLines * QFontMetrics(font).lineSpacing());
}

void TestQtDialogs::boxesKeepTheirSizeAndPlace()
{
    // The size each box's native window is made with, as the window system
    // is first told it.
    QHash<QWindow *, QSize> madeAt;
    EventWatch watch([&](QObject *watched, QEvent *event) {
        auto *window = qobject_cast<QWindow *>(watched);
        if (window && event->type() == QEvent::PlatformSurface
            && static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType()
                == QPlatformSurfaceEvent::SurfaceCreated)
            madeAt.insert(window, window->geometry().size());
    });

    const QString repaired = u"修正しました"_s;
    const QString error = u"ファイル /home/user/%1最後のログ.nylg は開けません."_s.arg(
        u"とても長いフォルダの名前/"_s.repeated(4));
    const QString question =
        u"2個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QHash<int, QRect> firstFrame;
    for (int shown = 1; shown <= 10; ++shown) {
        const int kind = shown % 3;
        QRect frame;
        QSize made;
        Qt::WindowFlags flags;
        Qt::WindowFlags nativeFlags;
        QSize minimum;
        QSize maximum;
        whenModalOpens([&](QWidget *modal) {
            if (shown == 10) {
                // The window system reports another width, as an X server
                // reports the size a window was once made with, and the box
                // then lays itself out again.
                modal->windowHandle()->resize(640, modal->height());
                modal->layout()->invalidate();
                QCoreApplication::sendPostedEvents(modal, QEvent::LayoutRequest);
            }
            frame = modal->frameGeometry();
            made = madeAt.value(modal->windowHandle());
            flags = modal->windowFlags();
            nativeFlags = modal->windowHandle()->flags();
            minimum = modal->minimumSize();
            maximum = modal->maximumSize();
            QTest::keyClick(modal, Qt::Key_Escape);
        });
        if (kind == 0)
            QtDialogs().showMessage(repaired);
        else if (kind == 1)
            QtDialogs().showError(error);
        else
            QtDialogs().confirmWarning(question);

        const QByteArray which = "box " + QByteArray::number(shown);
        // Made at its own size, not at a top-level widget's default 640 x 480.
        QVERIFY2(made == maximum, which + ": made at " + QByteArray::number(made.width()));
        // Sized to its text as the first of its kind was, and centred.
        if (!firstFrame.contains(kind))
            firstFrame.insert(kind, frame);
        QCOMPARE(frame, firstFrame.value(kind));
        QVERIFY2(qAbs(frame.center().x() - screen.center().x()) <= 1, which);
        QVERIFY2(qAbs(frame.center().y() - screen.center().y()) <= 1, which);
        // A fixed size and a title bar with the close button only.
        QCOMPARE(minimum, maximum);
        for (const Qt::WindowFlags f : {flags, nativeFlags}) {
            QVERIFY2(f & Qt::CustomizeWindowHint, which);
            QVERIFY2(!(f & Qt::WindowMaximizeButtonHint), which);
            QVERIFY2(!(f & Qt::WindowMinimizeButtonHint), which);
            QVERIFY2(f & Qt::WindowCloseButtonHint, which);
        }
    }
    // The short message is narrower than a top-level widget's default width.
    QVERIFY2(firstFrame.value(0).width() < 640, QByteArray::number(firstFrame.value(0).width()));
}

void TestQtDialogs::openDialogAcceptsATypedNewName()
{
    QTemporaryDir folder;
    const QString previous = folder.filePath(u"previous.nylg"_s);
    const QString typed = folder.filePath(u"まだない.txt"_s);
    QString startName;
    QString filters;
    QString fileType;
    QString acceptText;
    bool asksForTheSystemsDialog = false;
    whenModalOpens([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        asksForTheSystemsDialog = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        filters = dialog->nameFilters().join(u';');
        fileType = dialog->findChild<QComboBox *>(u"fileTypeCombo"_s)->currentText();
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
    // The list of file types shows the description alone.
    QCOMPARE(fileType, u"ぬゆ絵チャットログファイル"_s);
    // Qt's own texts follow the Japanese interface.
    QCOMPARE(acceptText, u"開く(&O)"_s);
    // Windows users get the Explorer dialog; a test on the offscreen platform
    // is shown Qt's, as a system without a dialog of its own would be.
#ifdef Q_OS_WIN
    QVERIFY(asksForTheSystemsDialog);
#else
    QVERIFY(!asksForTheSystemsDialog);
#endif
}

void TestQtDialogs::openDialogAcceptsATypedFullPath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("listed");
    QTest::newRow("an existing log") << u"log.nylg"_s << true << true;
    QTest::newRow("a log that does not exist") << u"not-yet.nylg"_s << false << false;
    QTest::newRow("an existing file of another type") << u"notes.txt"_s << true << false;
}

void TestQtDialogs::openDialogAcceptsATypedFullPath()
{
    QFETCH(QString, name);
    QFETCH(bool, exists);
    QFETCH(bool, listed);

    QTemporaryDir folder;
    // ASCII names: a test run in a locale the machine lacks (Wine then names
    // files in ASCII) can make them too.
    QVERIFY(folder.isValid());
    const QString start = folder.filePath(u"start"_s);
    const QString other = folder.filePath(u"logs"_s);
    QVERIFY(QDir().mkpath(start));
    QVERIFY(QDir().mkpath(other));
    for (const QString &log : {u"a.nylg"_s, u"log.nylg"_s, u"notes.txt"_s}) {
        QFile file(QDir(other).filePath(log));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString typed = QDir::toNativeSeparators(QDir(other).filePath(name));
    QCOMPARE(QFileInfo::exists(typed), exists);

    bool openEnabled = false;
    whenModalOpens([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        auto *field = dialog->findChild<QLineEdit *>(u"fileNameEdit"_s);
        QVERIFY(field);
        field->setFocus();
        // Typed key by key, as a user types it, the completer's list coming and going.
        for (const QChar c : typed) {
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
            QCoreApplication::processEvents();
        }
        // Enter then reaches the completer's list first, as it does a user's.
        if (listed)
            QTRY_VERIFY(field->completer()->popup()->isVisible());
        openEnabled = dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Open)->isEnabled();
        QWidget *focused = QApplication::focusWidget();
        QTest::keyClick(focused ? focused : field, Qt::Key_Return);
    });
    const auto chosen = QtDialogs().getOpenFileName(nullptr, u"ぬゆ絵チャットログファイル"_s,
                                                    u"*.tmp;*.nylg"_s, QDir(start).filePath(u"x.nylg"_s));

    QVERIFY(openEnabled);
    QCOMPARE(chosen, std::optional<QString>(QDir::fromNativeSeparators(typed)));
}

void TestQtDialogs::openDialogColumnsFitTheirTexts()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The texts to fit are the dialog's own, in the interface language.
    for (const QString &name : {u"chat-log.nylg"_s, u"b.tmp"_s, u"room"_s}) {
        if (name.contains(u'.')) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(QByteArray(33 * 1024, 'x')) > 0);
        } else {
            QVERIFY(QDir(folder.path()).mkdir(name));
        }
    }
    QStringList cut;
    whenModalOpens([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        auto *view = dialog->findChild<QTreeView *>(u"treeView"_s);
        QVERIFY(view);
        QTRY_COMPARE(view->model()->rowCount(view->rootIndex()), 3);
        QHeaderView *header = view->header();
        // Every text of every column but the name, which takes the rest of
        // the width, fits: the header's and each row's.
        QTRY_VERIFY2(([&] {
            cut.clear();
            for (int column = 1; column < header->count(); ++column) {
                if (header->isSectionHidden(column))
                    continue;
                QStringList texts{view->model()->headerData(column, Qt::Horizontal).toString()};
                const int width = header->sectionSize(column);
                const int headerNeeds = header->sectionSizeHint(column);
                if (headerNeeds > width)
                    cut << texts.first();
                for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
                    const QModelIndex index = view->model()->index(row, column, view->rootIndex());
                    const int needs = view->sizeHintForIndex(index).width();
                    if (needs > width)
                        cut << index.data().toString();
                }
            }
            return cut.isEmpty();
        }()), qPrintable(cut.join(u", "_s)));
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    QtDialogs().getOpenFileName(nullptr, u"ぬゆ絵チャットログファイル"_s, u"*.tmp;*.nylg"_s,
                                folder.filePath(u"x.nylg"_s));
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(u", "_s)));
}

void TestQtDialogs::openDialogCancelled()
{
    whenModalOpens([](QWidget *modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    const auto chosen = QtDialogs().getOpenFileName(nullptr, u"ぬゆ絵チャットログファイル"_s,
                                                    u"*.tmp;*.nylg"_s, QString());
    QVERIFY(!chosen.has_value());
}

void TestQtDialogs::openDialogRemembersNothing()
{
    QTemporaryDir folder;
    const QString chosen = folder.filePath(u"a.nylg"_s);

    for (int run = 0; run < 2; ++run) {
        QString startFolder;
        QStringList history;
        whenModalOpens([&](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            QVERIFY(dialog);
            startFolder = dialog->directory().absolutePath();
            history = dialog->history();
            auto *name = dialog->findChild<QLineEdit *>(u"fileNameEdit"_s);
            name->setText(chosen);
            QTest::keyClick(name, Qt::Key_Return);
        });
        QCOMPARE(QtDialogs().getOpenFileName(nullptr, u"ぬゆ絵チャットログファイル"_s, u"*.tmp;*.nylg"_s,
                                             QString()),
                 std::optional<QString>(chosen));

        // Neither what an earlier program run left nor this run's choice is read back.
        QVERIFY2(startFolder != rememberedFolder(), qPrintable(startFolder));
        QVERIFY2(!history.contains(rememberedFolder()), qPrintable(history.join(u", "_s)));
        // Nothing was written to the user's folders, by this or any earlier test.
        QCOMPARE(contents(qtSettingsFile()), earlierQtSettings());
        QCOMPARE(entriesUnder(privateHome().path()),
                 (QStringList{u".config"_s, u".config/QtProject.conf"_s, u"remembered"_s}));
    }
}

void TestQtDialogs::soundsAreHarmlessWithoutASoundDevice()
{
    QElapsedTimer clock;
    clock.start();
    QtDialogs dialogs;
    dialogs.messageBeep(zeved::Beep::Information);
    dialogs.messageBeep(zeved::Beep::Default);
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
