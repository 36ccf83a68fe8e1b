/*
 * Formats the repair settings as key=value lines and joins such lines into bytes, the last one
 * ended like the rest.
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

QByteArray headerBlockBytes(const QStringList &lines)
{
    // Each line takes two bytes more than its text: "quality=1" gives 11. An empty list gives
    // none.
    QByteArray bytes;
    for (const QString &line : lines) {
        bytes += line.toLatin1();
        bytes += "\r\n";
    }
    return bytes;
}
