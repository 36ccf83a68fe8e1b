#include "ExtendedAttributes.h"

#include <QByteArray>
#include <QList>

#include <cerrno>

#include <sys/xattr.h>

namespace {

// Fills `names` with the attribute names of a file; false where they cannot be
// read. A file system without extended attributes has none: true, no names.
bool listNames(int fd, QList<QByteArray> &names)
{
    names.clear();
    for (;;) {
        const ssize_t needed = ::flistxattr(fd, nullptr, 0);
        if (needed < 0)
            return errno == ENOTSUP;
        QByteArray buffer(needed, Qt::Uninitialized);
        const ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0)
            return false;
        buffer.truncate(got);
        for (const QByteArray &name : buffer.split('\0')) {
            if (!name.isEmpty())
                names.append(name);
        }
        return true;
    }
}

bool readValue(int fd, const QByteArray &name, QByteArray &value)
{
    for (;;) {
        const ssize_t needed = ::fgetxattr(fd, name.constData(), nullptr, 0);
        if (needed < 0)
            return false;
        value.resize(needed);
        const ssize_t got = ::fgetxattr(fd, name.constData(), value.data(), value.size());
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0)
            return false;
        value.truncate(got);
        return true;
    }
}

} // namespace

bool copyExtendedAttributes(int from, int to)
{
    QList<QByteArray> wanted;
    QList<QByteArray> present;
    if (!listNames(from, wanted) || !listNames(to, present))
        return false;
    for (const QByteArray &name : present) {
        if (!wanted.contains(name) && ::fremovexattr(to, name.constData()) != 0)
            return false;
    }
    QByteArray value;
    for (const QByteArray &name : wanted) {
        if (!readValue(from, name, value) || ::fsetxattr(to, name.constData(), value.constData(), value.size(), 0) != 0)
            return false;
    }
    return true;
}


bool extendedAttributesReadable(int fd)
{
    return ::flistxattr(fd, nullptr, 0) >= 0 || errno == ENOTSUP;
}
