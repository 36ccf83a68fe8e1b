#pragma once

// The ways dropped files reach the window: Qt's drag events, as a file manager
// on Linux delivers them, and WM_DROPFILES, as Explorer delivers them on
// Windows. Cases about the handling of a drop run once per way this system
// has, each through the real delivery.

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QList>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <memory>

#ifdef Q_OS_WIN
#include "ShellDrop.h"
#endif

enum class Delivery { QtDrag, ShellMessage };
Q_DECLARE_METATYPE(Delivery)

inline QList<Delivery> deliveriesOfThisSystem()
{
#ifdef Q_OS_WIN
    return {Delivery::ShellMessage};
#else
    return {Delivery::QtDrag};
#endif
}

inline const char *deliveryName(Delivery delivery)
{
    return delivery == Delivery::QtDrag ? "Qt drag" : "WM_DROPFILES";
}

// A table of one column, "delivery", with a row for each delivery of this system.
inline void addDeliveryRows()
{
    QTest::addColumn<Delivery>("delivery");
    for (const Delivery delivery : deliveriesOfThisSystem())
        QTest::newRow(deliveryName(delivery)) << delivery;
}

// Starts a row named "<name> (<delivery>)" for every delivery of this system;
// the caller adds the row's other columns through `addColumns`.
template<typename AddColumns>
void newDeliveryRows(const char *name, AddColumns addColumns)
{
    for (const Delivery delivery : deliveriesOfThisSystem()) {
        QTestData &row = QTest::addRow("%s (%s)", name, deliveryName(delivery));
        row << delivery;
        addColumns(row);
    }
}

// Delivers a drag entering the window and the drop of `urls`, the way a file
// manager's drop arrives. Returns whether the window accepted both.
inline bool dropByQtDrag(QWidget *window, const QList<QUrl> &urls)
{
    const QPoint position = window->rect().center();
    auto mime = std::make_unique<QMimeData>();
    mime->setUrls(urls);
    QDragEnterEvent enter(position, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(position, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    // The drag source has its answer; the drop's data is gone from here on.
    mime.reset();
    return drop.isAccepted();
}

inline QList<QUrl> localFiles(const QStringList &paths)
{
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    return urls;
}

#ifndef Q_OS_WIN
inline bool dropOnWindow(QWidget *, const QStringList &)
{
    qFatal("WM_DROPFILES is a Windows message");
}
#endif

// Drops local files through `delivery`. Returns whether the window took the
// drop: accepted the drag, or gave the shell's handle back.
inline bool dropFiles(Delivery delivery, QWidget *window, const QStringList &paths)
{
    if (delivery == Delivery::ShellMessage)
        return dropOnWindow(window, paths);
    return dropByQtDrag(window, localFiles(paths));
}
