#include "ExtendedAttributes.h"

#include <QByteArray>
#include <QList>

#include <cerrno>

#include <sys/xattr.h>

namespace {

// What `get` answers as flistxattr() and fgetxattr() do: the size first, then
// the bytes, asked again where they grew in between. False where it fails;
// where the size cannot be had because the file system keeps no attributes,
// `noneIfUnsupported` says whether that is no bytes.
template<typename Get>
bool readWhole(Get get, QByteArray &bytes, bool noneIfUnsupported)
{
    for (;;) {
        const ssize_t needed = get(nullptr, 0);
        if (needed < 0) {
            bytes.clear();
            return noneIfUnsupported && errno == ENOTSUP;
        }
        bytes.resize(needed);
        const ssize_t got = get(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.truncate(got);
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

// The attribute names of a file; false where they cannot be read. A file
// system without extended attributes has none: true, no names.
bool listNames(int fd, QList<QByteArray> &names)
{
    QByteArray list;
    if (!readWhole([&](char *to, size_t size) { return ::flistxattr(fd, to, size); }, list, true))
        return false;
    names = list.split('\0');
    names.removeAll(QByteArray());
    return true;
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
        const auto read = [&](char *into, size_t size) { return ::fgetxattr(from, name.constData(), into, size); };
        if (!readWhole(read, value, false)
            || ::fsetxattr(to, name.constData(), value.constData(), value.size(), 0) != 0) {
            return false;
        }
    }
    return true;
}

bool extendedAttributesReadable(int fd)
{
    return ::flistxattr(fd, nullptr, 0) >= 0 || errno == ENOTSUP;
}
