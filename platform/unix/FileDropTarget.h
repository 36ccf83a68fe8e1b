#pragma once

#include "DragAcceptFiles.h"

#include <QObject>

// Makes a window accept files dropped from a file manager. A drag that carries
// at least one local file is accepted at once, any other drag is refused; the
// local files of a drop are handed to `onDropFiles` from the event loop right
// after the drag protocol has finished, so neither a confirmation nor a long
// batch holds up the drag source. Drops on any control of the window count as
// drops on the window.
class FileDropTarget : public QObject
{
    Q_OBJECT

public:
    using Handler = zeved::DropFilesHandler;

    FileDropTarget(QWidget *window, Handler onDropFiles);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
    Handler m_onDropFiles;
};
