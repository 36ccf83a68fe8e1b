#include "DropHandle.h"

#include <windows.h>
#include <shellapi.h>

// The shell's drop handle is read with the wide calls, so that every character
// of a name survives and no path is cut at a fixed buffer size.
DropHandle DropHandle::fromShellDrop(void *hdrop)
{
    const auto handle = static_cast<HDROP>(hdrop);
    const UINT count = DragQueryFileW(handle, 0xFFFFFFFF, nullptr, 0);
    QStringList paths;
    paths.reserve(count);
    for (UINT index = 0; index < count; ++index) {
        const UINT length = DragQueryFileW(handle, index, nullptr, 0);
        std::wstring path(length, L'\0');
        const UINT copied = DragQueryFileW(handle, index, path.data(), length + 1);
        path.resize(copied);
        paths.append(QString::fromStdWString(path));
    }
    DropHandle drop(std::move(paths));
    drop.m_shellDrop = hdrop;
    return drop;
}

void DropHandle::finishShellDrop(void *hdrop)
{
    DragFinish(static_cast<HDROP>(hdrop));
}
