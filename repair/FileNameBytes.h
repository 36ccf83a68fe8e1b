#pragma once

#include <QByteArray>
#include <QString>

class QUrl;

// On Linux a file name is bytes that need not be valid UTF-8 (an archive made
// on a Shift-JIS system unpacks to such names). The program carries paths as
// QString; this is the one place that turns bytes into such a string and back
// without loss: bytes that are not UTF-8 become U+DC80 to U+DCFF, one per
// byte, which valid UTF-8 never yields. On Windows, whose names are UTF-16,
// the bytes are UTF-8, a lone surrogate written as the three bytes of its
// value, so every name comes back unit for unit.
namespace FileNameBytes {

QString decode(const QByteArray &bytes);
QByteArray encode(const QString &path);

// The current folder, whatever bytes its name holds.
QString currentFolder();

// The path of a dropped file: the URL's percent-encoding carries its bytes.
// Empty when the URL names no local file.
QString fromUrl(const QUrl &url);

// False for a path that may have lost bytes on its way here: one holding
// U+FFFD, as a file chooser that decodes names lossily gives. Such a path
// might name another file than the one chosen.
bool isFaithful(const QString &path);

// The path for the user to read: on Linux undecodable bytes shown as the
// Shift-JIS text they most likely are, or else as \xNN; on Windows with the
// system's backslashes.
QString display(const QString &path);

} // namespace FileNameBytes
