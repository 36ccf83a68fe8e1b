#pragma once

#include <QPoint>

class QWidget;

// Puts a top-level window's frame, title bar and borders included, at
// `position` when the window is first shown.
//
// QWidget::move() before the first show places the client area there on X11,
// the frame lands up and to the left of it. Asking the window system for the
// frame's position needs the native window, which exists only once the window
// is being shown, and must reach it before the window is mapped.
void setFramePosition(QWidget *window, QPoint position);
