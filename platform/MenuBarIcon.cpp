/*
 * Creates the window's menu bar while the application's library paths are briefly empty.
 */
#include "MenuBarIcon.h"

#include <QCoreApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QScopeGuard>

QMenuBar *menuBarWithoutImagePlugins(QMainWindow &window)
{
    const QStringList folders = QCoreApplication::libraryPaths();
    QCoreApplication::setLibraryPaths({});
    // Runs once menuBar() has returned, or if it throws.
    const auto restore = qScopeGuard([&folders] { QCoreApplication::setLibraryPaths(folders); });
    return window.menuBar();
}
