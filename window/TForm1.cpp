#include "TForm1.h"

#include "AnsweringWork.h"
#include "BusyCursor.h"
#include "Dialogs.h"
#include "DragAcceptFiles.h"
#include "DropHandle.h"
#include "ErrorDisplay.h"
#include "FileNameBytes.h"
#include "FramePosition.h"
#include "InterruptedRepairs.h"
#include "InterfaceLanguage.h"
#include "LogExtensions.h"
#include "MenuBarIcon.h"
#include "ProgressWindow.h"
#include "SpinEdit.h"
#include "WrapLabel.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>

using namespace Qt::StringLiterals;
using zeved::Beep;
using zeved::DragAcceptFiles;
using zeved::DragFinish;
using zeved::DragQueryFile;
using zeved::DragQueryFileCount;

namespace {

// A success, and below it what else the user should know of it.
QString withNote(const QString &message, const QString &note)
{
    return note.isEmpty() ? message : message + u'\n' + note;
}

const QSize ClientSize(362, 205);

// WaitingForTurn comes in the place of a total, so it is tested before anything is divided.
// Otherwise whole MB are shown: 10485760 bytes give "10", and less than half a MB gives "0".
QString describeBytes(qint64 done, qint64 total)
{
    if (total == WaitingForTurn)
        return u"同じファイルを修正中の他のzevedを待っています…"_s;
    constexpr double MiB = 1024.0 * 1024.0;
    return u"修正しています… %1 / %2 MB"_s.arg(QString::number(done / MiB, 'f', 0),
                                                  QString::number(total / MiB, 'f', 0));
}

QString describeFiles(qint64 done, qint64 total)
{
    return u"修正しています… %1 / %2 個"_s.arg(done).arg(total);
}

QString describeRestore(qint64, qint64)
{
    return u"修正の途中で終了したファイルを元に戻しています…"_s;
}

} // namespace

// Members are initialised in the order of their declaration, OpenDialog1 before m_dialogs: it must
// take the parameter, not the member.
TForm1::TForm1(Dialogs &dialogs, QString programFolder, QWidget *parent)
    : QMainWindow(parent)
    , OpenDialog1(dialogs, this)
    , m_dialogs(dialogs)
    , m_programFolder(std::move(programFolder))
{
    buildLayout();
    FormCreate();
}

QString TForm1::defaultProgramFolder()
{
    return QCoreApplication::applicationDirPath();
}

void TForm1::buildLayout()
{
    setObjectName(u"Form1"_s);
    setWindowTitle(u"ぬゆ絵チャットのアニメデータを修正するツール"_s);
    // A single border that does not size the window on Windows, and no
    // maximize button: the window keeps its designed size.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint
                   | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    QFont designed;
    designed.setFamilies(designedFontFamilies());
    designed.setPixelSize(12);
    setFont(designed);

    // A global menu bar exports only entries with a submenu, and Open has none:
    // it would vanish from desktops that use one. Said before the bar is made:
    // made native first, it asks the session bus at every start, and waits for
    // the answer, whether the desktop has a global menu.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    MainMenu1 = menuBarWithoutImagePlugins(*this);
    MainMenu1->setObjectName(u"MainMenu1"_s);
    // Japanese systems show an automatic mnemonic on a menu item without one.
    Open = MainMenu1->addAction(usesJapaneseLocale() ? u"開く(&Z)"_s : u"開く"_s);
    Open->setObjectName(u"Open"_s);

    auto *client = new QWidget(this);
    client->setObjectName(u"client"_s);
    client->setFixedSize(ClientSize);
    client->setBackgroundRole(QPalette::Button);
    client->setAutoFillBackground(true);
    setCentralWidget(client);

    // Every control is made inside the window: made on its own first, it laid
    // its text out in the application font, then again in the window's once
    // placed.
    const auto place = [](QWidget *widget, const char *name, QRect geometry) {
        widget->setObjectName(QString::fromLatin1(name));
        widget->setGeometry(geometry);
        return widget;
    };
    const auto numberField = [&](const char *name, QRect geometry, qint32 minimum,
                                 qint32 maximum, qint32 value, QLabel *caption) {
        auto *field = new SpinEdit(client);
        place(field, name, geometry);
        field->setRange(minimum, maximum);
        field->setValue(value);
        field->setAccessibleName(caption->text());
        field->editor()->setAccessibleName(caption->text());
        caption->setBuddy(field);
        connect(field, &SpinEdit::inputRefused, this,
                [this] { m_dialogs.messageBeep(Beep::Default); });
        return field;
    };
    const auto caption = [&](const char *name, QRect geometry, const QString &text) {
        auto *label = new QLabel(text, client);
        place(label, name, geometry);
        return label;
    };

    lblFile = new WrapLabel(u"ファイル名："_s, client);
    place(lblFile, "lblFile", {8, 4, 349, 37});
    lblHeight = caption("height", {28, 52, 21, 12}, u"高さ"_s);
    lblw = caption("lblw", {200, 52, 12, 12}, u"幅"_s);
    Label3 = caption("Label3", {28, 105, 42, 12}, u"ライン数"_s);
    Label1 = caption("Label1", {200, 105, 49, 12}, u"クオリティ"_s);
    UdH = numberField("UdH", {28, 68, 121, 21}, 0, 65536, 1200, lblHeight);
    UdW = numberField("UdW", {200, 68, 121, 21}, 0, 65536, 900, lblw);
    Udl = numberField("Udl", {28, 120, 121, 21}, 0, 2147483647, 6000, Label3);
    UdQ = numberField("UdQ", {200, 120, 121, 21}, 1, 9, 1, Label1);

    btnPut = new QPushButton(u"OK"_s, client);
    place(btnPut, "btnPut", {244, 168, 75, 25});
    // Outside a dialog this lets Enter press the focused button, and only it.
    btnPut->setAutoDefault(true);

    setTabOrder(btnPut, UdH);
    setTabOrder(UdH, UdW);
    setTabOrder(UdW, Udl);
    setTabOrder(Udl, UdQ);
    btnPut->setFocus();

    OpenDialog1.Filter = u"ぬゆ絵チャットログファイル|*.tmp;*.nylg"_s;

    connect(btnPut, &QPushButton::clicked, this, [this] { runCommand(m_dialogs, [this] { btnPutClick(); }); });
    connect(Open, &QAction::triggered, this, [this] { runCommand(m_dialogs, [this] { OpenClick(); }); });

    layout()->setSizeConstraint(QLayout::SetFixedSize);
    setFramePosition(this, {210, 77});
}

void TForm1::FormCreate()
{
    DragAcceptFiles(this, [this](DropHandle &drop) { dropFiles(drop); });
}

void TForm1::dropFiles(DropHandle &drop)
{
    // A drop from the shell comes past Qt's events: while a repair runs it
    // is let go unread, as a drop on a window behind a modal one.
    if (AnsweringWork::isRunning()) {
        DragFinish(drop);
        return;
    }
    runCommand(m_dialogs, [this, &drop] { WMDropFiles(drop); });
}

// A cancel leaves the earlier selection and its label as they were.
void TForm1::OpenClick()
{
    if (!OpenDialog1.Execute())
        return;
    CurrentFile = OpenDialog1.FileName;
    // The display form is for the label only; CurrentFile keeps the path as chosen, since the
    // repair opens files by it.
    lblFile->setText(FileNameBytes::display(CurrentFile));
}

void TForm1::btnPutClick()
{
    const QString note = repairShowingProgress();
    if (CurrentFile.isEmpty())
        return;
    m_dialogs.messageBeep(Beep::Information);
    m_dialogs.showMessage(withNote(u"修正しました"_s, note));
}

void TForm1::WMDropFiles(DropHandle &drop)
{
    // Ends the drop on each way out: an early return, a refused question or an exception. The
    // batch reads its paths from the drop one by one, so it must not end sooner.
    const auto finish = qScopeGuard([&drop] { DragFinish(drop); });
    const qsizetype count = DragQueryFileCount(drop);
    if (count == 1) {
        const QString path = DragQueryFile(drop, 0);
        if (isAcceptedLog(path)) {
            CurrentFile = path;
            lblFile->setText(FileNameBytes::display(path));
        } else {
            // A refused file leaves the earlier selection in place.
            m_dialogs.messageBeep(Beep::Default);
            m_dialogs.showMessage(u"非対応ファイルです"_s);
        }
        return;
    }
    const QString question = QString::number(count)
        + u"個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s;
    if (!m_dialogs.confirmWarning(question))
        return;
    repairBatch(drop, count);
}

void TForm1::repairBatch(DropHandle &drop, qsizetype count)
{
    qint32 repaired = 0;
    QStringList notes;
    {
        BusyCursor busy;
        ProgressWindow progress(this, describeFiles, count);
        for (qsizetype index = 0; index < count; ++index) {
            const QString path = DragQueryFile(drop, index);
            if (isAcceptedLog(path)) {
                CurrentFile = path;
                // A single huge log keeps the progress window painted too.
                const QString note = repairAnswering([&](qint64, qint64) { progress.setProgress(index); });
                if (!note.isEmpty())
                    notes.append(note);
                ++repaired;
            }
            progress.setProgress(index + 1);
        }
    }
    m_dialogs.messageBeep(Beep::Information);
    m_dialogs.showMessage(
        withNote(QString::number(repaired) + u"個のnylg・tmpファイルを修正しました"_s, notes.join(u'\n')));
    CurrentFile.clear();
    lblFile->setText(QString());
}

QString TForm1::repairShowingProgress()
{
    if (CurrentFile.isEmpty())
        return RepairCurrentFile(repairContext({}));
    BusyCursor busy;
    ProgressWindow progress(this, describeBytes, 0);
    return repairAnswering([&](qint64 done, qint64 total) { progress.setProgress(done, total); });
}

void TForm1::restoreInterruptedRepairs(const QString &stateFolder)
{
    QStringList messages;
    {
        BusyCursor busy;
        ProgressWindow progress(this, describeRestore, AnsweringWork::WaitingWithoutEnd);
        AnsweringWork::run([&](const AnsweringWork::Report &) { messages = RestoreInterruptedRepairs(stateFolder); },
                           [&](qint64, qint64) { progress.setProgress(0, AnsweringWork::WaitingWithoutEnd); });
    }
    for (const QString &message : messages) {
        m_dialogs.messageBeep(Beep::Information);
        m_dialogs.showMessage(message);
    }
}

QString TForm1::repairAnswering(const CopyProgress &progress)
{
    // The fields are read here, on the window's thread, before the repair
    // runs on its own.
    const RepairSettings settings = currentSettings();
    const QString log = CurrentFile;
    QString note;
    AnsweringWork::run(
        [&](const AnsweringWork::Report &report) {
            RepairContext context{log, [settings] { return settings; }, m_programFolder, m_dialogs, report};
            note = RepairCurrentFile(context);
        },
        progress);
    return note;
}

RepairSettings TForm1::currentSettings() const
{
    // Filled by position, width before height, although the window shows height first.
    return {UdW->value(), UdH->value(), Udl->value(), UdQ->value()};
}

RepairContext TForm1::repairContext(CopyProgress progress) const
{
    // The settings go as a function, so the fields are read when the repair calls it, not here. It
    // holds this window's pointer, so the context must not outlive the window.
    return {CurrentFile, [this] { return currentSettings(); }, m_programFolder, m_dialogs,
            std::move(progress)};
}
