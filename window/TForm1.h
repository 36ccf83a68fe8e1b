#pragma once

#include "OpenDialog.h"
#include "RepairCurrentFile.h"

#include <QMainWindow>

class Dialogs;
class DropHandle;
class QAction;
class QLabel;
class QMenuBar;
class QPushButton;
class SpinEdit;

// The program's one window: the selected log, the four numbers of the header
// block, the OK command that repairs the log and the Open command that selects
// one. Files dropped on it are selected or repaired in a batch.
class TForm1 : public QMainWindow
{
    Q_OBJECT

public:
    explicit TForm1(Dialogs &dialogs, QString programFolder = defaultProgramFolder(),
                    QWidget *parent = nullptr);

    // The folder of the running program, which holds the staging file.
    static QString defaultProgramFolder();

    QPushButton *btnPut;
    SpinEdit *UdH;
    SpinEdit *UdW;
    SpinEdit *Udl;
    // The caption of UdH. Its object name is the given "height"; a member of
    // that name would hide QWidget::height().
    QLabel *lblHeight;
    QLabel *lblw;
    QLabel *Label3;
    SpinEdit *UdQ;
    QLabel *Label1;
    QMenuBar *MainMenu1;
    QAction *Open;
    OpenDialog OpenDialog1;
    QLabel *lblFile;

    // The path of the log to repair; empty when none is selected.
    QString CurrentFile;

    void FormCreate();
    void OpenClick();
    void btnPutClick();
    // At start, before the window takes input: puts back what repairs cut
    // off part-way left, off the window's thread, showing the progress
    // window where it takes long, then tells the user what it did.
    void restoreInterruptedRepairs(const QString &stateFolder);
    void WMDropFiles(DropHandle &drop);

    // Handles files exactly as a drop on the window does, an error included;
    // files named on the command line come in here as well.
    void dropFiles(DropHandle &drop);

private:
    void buildLayout();
    RepairSettings currentSettings() const;
    RepairContext repairContext(CopyProgress progress) const;
    // What the user is told beside the success, usually nothing.
    QString repairShowingProgress();
    // A repair of the selected log off the window's thread, which keeps
    // answering meanwhile; `progress` is called on the window's thread.
    QString repairAnswering(const CopyProgress &progress);
    void repairBatch(DropHandle &drop, qsizetype count);

    Dialogs &m_dialogs;
    QString m_programFolder;
};
