/*
 * Builds the header lines from the repair settings, joins them into bytes, and finds such blocks
 * again at the start of a log, taking the search keys from the same builder so that names and
 * order agree.
 */
#include "HeaderBlock.h"

using namespace Qt::StringLiterals;

QStringList headerBlockLines(const RepairSettings &settings)
{
    return {
        u"layer_count=2"_s,
        u"layer_max=2"_s,
        u"layer_last=2"_s,
        u"image_width="_s + QString::number(settings.width),
        u"image_height="_s + QString::number(settings.height),
        u"count_lines="_s + QString::number(settings.lineCount),
        u"quality="_s + QString::number(settings.quality),
    };
}

QList<qsizetype> headerBlockEnds(const QByteArray &head)
{
    // Only the part up to the equals sign is kept, so default settings do: "layer_count=2" gives
    // "layer_count=".
    static const QList<QByteArray> keys = [] {
        QList<QByteArray> names;
        for (const QString &line : headerBlockLines({}))
            names.append(line.left(line.indexOf(u'=') + 1).toLatin1());
        return names;
    }();
    QList<qsizetype> ends{0};
    qsizetype at = 0;
    for (;;) {
        qsizetype next = at;
        for (const QByteArray &key : keys) {
            const qsizetype lineEnd = head.indexOf("\r\n", next);
            if (lineEnd < 0 || !head.mid(next, lineEnd - next).startsWith(key))
                return ends;
            // Any whole number passes, whatever the settings were; an empty value ends the search.
            bool number = false;
            head.mid(next + key.size(), lineEnd - next - key.size()).toLongLong(&number);
            if (!number)
                return ends;
            next = lineEnd + 2;
        }
        // Reached only once every key matched in order, so a block cut short adds no end.
        at = next;
        ends.append(at);
    }
}

QByteArray headerBlockBytes(const QStringList &lines)
{
    QByteArray bytes;
    for (const QString &line : lines) {
        bytes += line.toLatin1();
        bytes += "\r\n";
    }
    return bytes;
}
