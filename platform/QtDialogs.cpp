#include "QtDialogs.h"

#include "FileDialogKind.h"
#include "MessageBox.h"
#include "QtSettingsOffDisk.h"
#include "SystemSound.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QTreeView>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace {

QString applicationTitle()
{
    return QApplication::applicationDisplayName();
}

// Texts use CR LF between lines; a label breaks on LF alone.
QString displayText(QString text)
{
    return text.replace(u"\r\n"_s, u"\n"_s);
}

// Widens the size, type and date columns of Qt's own dialog to their texts,
// header included, each time a folder is listed: their default widths cut
// Japanese texts ("32…イト"). The name column keeps the rest.
void fitColumnsToTheirTexts(QFileDialog &dialog)
{
    auto *view = dialog.findChild<QTreeView *>(u"treeView"_s);
    auto *model = dialog.findChild<QFileSystemModel *>();
    if (!view || !model)
        return;
    const auto fit = [view] {
        for (int column = 1; column < view->header()->count(); ++column)
            view->resizeColumnToContents(column);
    };
    // Once the rows are in the view, after the model has sorted them.
    QObject::connect(model, &QFileSystemModel::directoryLoaded, view, fit, Qt::QueuedConnection);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, view, fit, Qt::QueuedConnection);
}

} // namespace

void QtDialogs::messageBeep(zeved::Beep sound)
{
    playSystemSound(sound);
}

void QtDialogs::showMessage(const QString &text)
{
    MessageBox box(QMessageBox::NoIcon, applicationTitle(), displayText(text), QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(u"OK"_s);
    box.exec();
}

bool QtDialogs::confirmWarning(const QString &text)
{
    MessageBox box(QMessageBox::Warning, u"警告"_s, displayText(text), QMessageBox::Yes | QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(u"はい(&Y)"_s);
    box.button(QMessageBox::No)->setText(u"いいえ(&N)"_s);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::getOpenFileName(QWidget *parent, const QString &filterName,
                                                  const QString &patterns,
                                                  const QString &startPath)
{
    keepQtSettingsOffDisk();
    QFileDialog dialog(parent);
    chooseFileDialogKind(dialog);
    // The file type list names the type; the patterns stay behind it.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A typed name of a file that does not exist yet is accepted.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(u"%1 (%2)"_s.arg(filterName, QString(patterns).replace(u';', u' ')));
    fitColumnsToTheirTexts(dialog);
    if (!startPath.isEmpty())
        dialog.selectFile(startPath);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

void QtDialogs::showError(const QString &text)
{
    MessageBox box(QMessageBox::Critical, applicationTitle(), displayText(text), QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(u"OK"_s);
    box.exec();
}
