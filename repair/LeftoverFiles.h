#pragma once

#include <QString>
#include <QStringList>

// Settles what repairs ended part-way left beside logs and staging files, as
// the notes they keep in the state folder name it: temporary files are
// removed, a log moved aside goes back or is kept where its place was taken.
// Returns one message for the user per log kept aside. One for each system.
QStringList settleLeftoverFiles(const QString &stateFolder);
