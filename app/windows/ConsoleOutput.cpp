#include "ConsoleOutput.h"

#include <windows.h>

using namespace Qt::StringLiterals;

namespace {

// The stream as the starting process set it up: a redirected file or pipe is
// inherited; with none, the console of the process that started this one,
// if it has one.
HANDLE streamHandle(ConsoleStream stream)
{
    const HANDLE given = GetStdHandle(stream == ConsoleStream::Error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (given != nullptr && given != INVALID_HANDLE_VALUE)
        return given;
    static const HANDLE parentConsole = []() -> HANDLE {
        if (!AttachConsole(ATTACH_PARENT_PROCESS))
            return nullptr;
        const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
        return console == INVALID_HANDLE_VALUE ? nullptr : console;
    }();
    return parentConsole;
}

void writeAll(HANDLE handle, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.constData() + done, DWORD(bytes.size() - done), &written, nullptr) || written == 0)
            return;
        done += written;
    }
}

} // namespace

void writeToConsole(ConsoleStream stream, const QString &text)
{
    const HANDLE handle = streamHandle(stream);
    if (!handle)
        return;
    const QString lines = QString(text).replace(u"\n"_s, u"\r\n"_s);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        // The console takes the characters themselves, whatever its code page.
        const auto *characters = reinterpret_cast<const wchar_t *>(lines.utf16());
        qsizetype done = 0;
        while (done < lines.size()) {
            DWORD written = 0;
            if (!WriteConsoleW(handle, characters + done, DWORD(lines.size() - done), &written, nullptr) || written == 0)
                return;
            done += written;
        }
        return;
    }
    // Written straight through: nothing waits for a reader, which on a pipe
    // could hang the program.
    writeAll(handle, lines.toUtf8());
}
