#pragma once

class QMainWindow;
class QMenuBar;

// The window's menu bar, made without loading Qt's image format plugins.
//
// A menu bar makes its overflow button at once, hidden, and reads that
// button's icon, a PNG built into Qt. To learn whether a plugin reads PNG,
// Qt loads every image format plugin it finds (and the libraries they bring,
// libjpeg among them) before it reads the icon itself. The bar is made while
// Qt knows no plugin folder, so its own reader reads the same icon, and the
// folders are given back at once: the plugins come when an image first needs
// one.
QMenuBar *menuBarWithoutImagePlugins(QMainWindow &window);
