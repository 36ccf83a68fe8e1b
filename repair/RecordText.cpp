/*
 * Turns a map of fields into a note of key=value lines and back, using the same line writer for
 * whole notes and for lines added later.
 */
#include "RecordText.h"

QByteArray recordLine(const QByteArray &key, const QByteArray &value)
{
    return key + '=' + value.toPercentEncoding() + '\n';
}

QByteArray recordText(const QByteArray &kind, const RecordFields &fields)
{
    QByteArray text = kind + '\n';
    for (auto field = fields.cbegin(); field != fields.cend(); ++field)
        text += recordLine(field.key(), field.value());
    return text;
}

std::optional<RecordFields> parseRecordText(const QByteArray &kind, const QByteArray &text)
{
    const QByteArray firstLine = kind + '\n';
    if (!text.startsWith(firstLine))
        return {};
    RecordFields fields;
    for (const QByteArray &line : text.mid(firstLine.size()).split('\n')) {
        const qsizetype equals = line.indexOf('=');
        // A repeated key replaces the earlier value, so a line added later wins; the empty piece
        // after the last line end is skipped.
        if (equals > 0)
            fields.insert(line.left(equals), QByteArray::fromPercentEncoding(line.mid(equals + 1)));
    }
    return fields;
}
