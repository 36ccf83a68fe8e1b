#include "DropHandle.h"

#include <windows.h>
#include <shellapi.h>

namespace {

// The longest path Windows can name; a longer count from the handle is no
// path at all.
constexpr UINT LongestPath = 32767;

} // namespace

// The shell's drop handle is read with the wide calls, so that every character
// of a name survives and no path is cut at a fixed buffer size. An entry that
// yields no usable path stays in the list as an empty one, which is no log:
// the count of dropped items is what the user dropped.
DropHandle DropHandle::fromShellDrop(void *hdrop)
{
    const auto handle = static_cast<HDROP>(hdrop);
    const UINT count = DragQueryFileW(handle, 0xFFFFFFFF, nullptr, 0);
    QStringList paths;
    for (UINT index = 0; index < count; ++index) {
        const UINT length = DragQueryFileW(handle, index, nullptr, 0);
        if (length == 0 || length > LongestPath) {
            paths.append(QString());
            continue;
        }
        std::wstring path(length, L'\0');
        const UINT copied = DragQueryFileW(handle, index, path.data(), length + 1);
        path.resize(copied <= length ? copied : 0);
        paths.append(QString::fromStdWString(path));
    }
    DropHandle drop(std::move(paths));
    drop.m_giveBack = [handle] { ::DragFinish(handle); };
    return drop;
}
