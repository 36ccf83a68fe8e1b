#pragma once

// Drops on a Windows window the way the shell drops them: a drop handle built
// as the shell builds it (a DROPFILES header followed by wide paths) posted as
// WM_DROPFILES to the window's real handle.

#include <QDir>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <cstring>
#include <string>

#include <windows.h>
#include <shlobj.h>

// `paths` go in as they are, so a test can send what no shell would.
inline HGLOBAL makeShellDrop(const std::wstring &zeroSeparatedPaths)
{
    std::wstring list = zeroSeparatedPaths;
    list.push_back(L'\0');
    const SIZE_T bytes = sizeof(DROPFILES) + list.size() * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GHND, bytes);
    auto *header = static_cast<DROPFILES *>(GlobalLock(memory));
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    std::memcpy(reinterpret_cast<char *>(header) + sizeof(DROPFILES), list.data(), list.size() * sizeof(wchar_t));
    GlobalUnlock(memory);
    return memory;
}

inline HGLOBAL makeShellDrop(const QStringList &paths)
{
    std::wstring list;
    for (const QString &path : paths) {
        list += QDir::toNativeSeparators(path).toStdWString();
        list.push_back(L'\0');
    }
    return makeShellDrop(list);
}

// Posts the drop, as the shell does, and reports whether the window gave the
// handle back (DragFinish frees it) once it was handled.
inline bool sendShellDrop(QWidget *window, HGLOBAL drop)
{
    if (!PostMessageW(reinterpret_cast<HWND>(window->winId()), WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0))
        return false;
    return QTest::qWaitFor([drop] { return GlobalFlags(drop) == GMEM_INVALID_HANDLE; }, 10000);
}

inline bool dropOnWindow(QWidget *window, const QStringList &paths)
{
    return sendShellDrop(window, makeShellDrop(paths));
}

// Delivers the drop at once, from inside whatever the window is doing: a drop
// that arrives while another is being handled.
inline bool dropOnWindowNow(QWidget *window, const QStringList &paths)
{
    HGLOBAL drop = makeShellDrop(paths);
    SendMessageW(reinterpret_cast<HWND>(window->winId()), WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
    return GlobalFlags(drop) == GMEM_INVALID_HANDLE;
}
