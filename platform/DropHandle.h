#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QMimeData;
class QUrl;

// The paths of the dropped items that are files or folders on this machine, in
// the order of the drop. Other items (web or remote addresses) are left out. A
// folder's path has no trailing separator, so its name ends the path.
QStringList localFilePaths(const QList<QUrl> &urls);

// The files of one drop, copied out of the drag so that nothing keeps the drag
// source waiting while they are handled. Only local files count as dropped
// files.
class DropHandle
{
public:
    DropHandle() = default;
    explicit DropHandle(QStringList paths);
    static DropHandle fromMimeData(const QMimeData &data);
#ifdef Q_OS_WIN
    // The files of a shell drop (the HDROP of WM_DROPFILES); releasing the
    // handle hands it back to the shell with DragFinish.
    static DropHandle fromShellDrop(void *hdrop);
#endif

    qsizetype count() const { return m_paths.size(); }
    QString path(qsizetype index) const { return m_paths.value(index); }

    bool isReleased() const { return m_released; }
    void release();

private:
    QStringList m_paths;
    bool m_released = false;
    // Hands the drop's source its handle back, where it gave one (the shell).
    std::function<void()> m_giveBack;
};

// The calls the window makes on a drop. In a namespace: windows.h declares
// functions of the same names for the shell's own handle.
namespace zeved {

// The number of dropped files.
qsizetype DragQueryFileCount(const DropHandle &drop);
// The full path of file `index`, whole, however long it is.
QString DragQueryFile(const DropHandle &drop, qsizetype index);
// Releases the drop; the handler calls it on every path.
void DragFinish(DropHandle &drop);

} // namespace zeved
