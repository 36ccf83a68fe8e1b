#pragma once

#include <QString>

#include <stdexcept>

// A failure the user is shown verbatim. what() carries the text as UTF-8 so
// that a handler that only knows std::exception still shows it correctly.
class RepairError : public std::runtime_error
{
public:
    explicit RepairError(const QString &text)
        : std::runtime_error(text.toStdString())
    {
    }

    QString text() const { return QString::fromUtf8(what()); }
};
