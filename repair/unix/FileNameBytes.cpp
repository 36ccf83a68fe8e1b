#include "FileNameBytes.h"

#include <QDir>
#include <QStringDecoder>
#include <QUrl>

#include <cstdlib>
#include <memory>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace FileNameBytes {

namespace {

constexpr char16_t EscapeBase = 0xDC00;

bool isEscapedByte(QChar c)
{
    return c.unicode() >= EscapeBase + 0x80 && c.unicode() <= EscapeBase + 0xFF;
}

// Length of the valid UTF-8 sequence at data[0], or 0 when it is not one.
// Overlong forms and encoded surrogates are not valid.
qsizetype utf8SequenceLength(const uchar *data, qsizetype left)
{
    const uchar first = data[0];
    qsizetype length = 0;
    uchar low = 0x80;
    uchar high = 0xBF;
    if (first < 0x80)
        return 1;
    if (first >= 0xC2 && first <= 0xDF)
        length = 2;
    else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0)
            low = 0xA0;
        else if (first == 0xED)
            high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0)
            low = 0x90;
        else if (first == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || data[1] < low || data[1] > high)
        return 0;
    for (qsizetype i = 2; i < length; ++i) {
        if (data[i] < 0x80 || data[i] > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

QString decode(const QByteArray &bytes)
{
    QString path;
    path.reserve(bytes.size());
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype length = utf8SequenceLength(data + at, bytes.size() - at);
        if (length == 0) {
            path.append(QChar(char16_t(EscapeBase + data[at])));
            ++at;
        } else {
            path.append(QString::fromUtf8(bytes.constData() + at, length));
            at += length;
        }
    }
    return path;
}

QByteArray encode(const QString &path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    qsizetype runStart = 0;
    const auto flushRun = [&](qsizetype end) {
        bytes.append(QStringView(path).mid(runStart, end - runStart).toUtf8());
    };
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (isEscapedByte(path[i])) {
            flushRun(i);
            bytes.append(char(path[i].unicode() - EscapeBase));
            runStart = i + 1;
        }
    }
    flushRun(path.size());
    return bytes;
}

QString currentFolder()
{
    // QDir::currentPath() would decode the bytes as UTF-8 and replace what is not.
    const std::unique_ptr<char, decltype(&std::free)> folder(::getcwd(nullptr, 0), &std::free);
    return folder ? decode(folder.get()) : QDir::currentPath();
}

QString fromUrl(const QUrl &url)
{
    if (!url.isLocalFile())
        return {};
    // A file on another host (file://host/path) keeps Qt's reading of it.
    if (!url.host().isEmpty() && url.host() != u"localhost"_s)
        return url.toLocalFile();
    // toLocalFile() would decode the bytes as UTF-8 and replace what is not.
    return decode(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
}

bool isFaithful(const QString &path)
{
    return !path.contains(QChar::ReplacementCharacter);
}

QString display(const QString &path)
{
    QString shown;
    for (qsizetype i = 0; i < path.size();) {
        if (!isEscapedByte(path[i])) {
            shown.append(path[i]);
            ++i;
            continue;
        }
        // A run of raw bytes, together with the ASCII around it that a
        // double-byte character's second byte may be.
        qsizetype end = i;
        QByteArray raw;
        while (end < path.size() && (isEscapedByte(path[end]) || path[end].unicode() < 0x80)
               && path[end] != u'/') {
            raw.append(char(isEscapedByte(path[end]) ? path[end].unicode() - EscapeBase : path[end].unicode()));
            ++end;
        }
        // Stateless: a lead byte at the end is an error, not a character to come.
        QStringDecoder shiftJis("Shift_JIS", QStringConverter::Flag::Stateless);
        const QString text = shiftJis.isValid() ? shiftJis(raw) : QString();
        if (shiftJis.isValid() && !shiftJis.hasError() && !text.contains(QChar::ReplacementCharacter)) {
            shown.append(text);
        } else {
            for (const char byte : raw) {
                const auto value = uchar(byte);
                shown.append(value >= 0x80 ? u"\\x"_s + QString::number(value, 16).toUpper()
                                           : QString(QLatin1Char(byte)));
            }
        }
        i = end;
    }
    return shown;
}

} // namespace FileNameBytes
