#pragma once

// Drops on a Windows window the way the shell drops them: a drop handle built
// as the shell builds it (a DROPFILES header followed by wide paths) sent as
// WM_DROPFILES to the window's real handle.

#include <QDir>
#include <QStringList>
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

// Sends the drop and reports whether the window gave the handle back
// (DragFinish frees it).
inline bool sendShellDrop(QWidget *window, HGLOBAL drop)
{
    SendMessageW(reinterpret_cast<HWND>(window->winId()), WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
    return GlobalFlags(drop) == GMEM_INVALID_HANDLE;
}

inline bool dropOnWindow(QWidget *window, const QStringList &paths)
{
    return sendShellDrop(window, makeShellDrop(paths));
}
