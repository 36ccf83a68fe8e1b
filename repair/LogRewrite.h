#pragma once

#include "CopyProgress.h"

#include <QByteArray>
#include <QString>

// Rewrites the file at path as block followed by its old bytes, streamed, so
// that the log holds either its old bytes or all of its new bytes at every
// moment. Throws RepairError with the user's text. The log keeps its
// identity: on Linux its path, owner, group, permission bits, extended
// attributes and ACLs, hard links (a symbolic link keeps pointing where it
// did and its target is rewritten); on Windows its attributes, creation time,
// security, alternate streams, object ID and hard links.
//
// A new file takes the log's place where it can keep all of that. Otherwise
// the log is rewritten in place, only while the system holds every other
// writer off it, after a durable copy of its old bytes was put in stateFolder
// (InPlaceBackup.h); where nothing holds other programs off, it is refused
// before anything is written. Another instance repairing the same log is
// waited for, at most LogFiles::TurnWaitMs, with `progress` called with
// WaitingForTurn meanwhile; what it left part-way is settled first. Each
// system's decision table is in its LogFiles.cpp.
//
// Returns what the user is told beside the success: empty, or where bytes
// another program wrote to the old log as it was replaced are kept, or that
// the repaired log is not yet known to be on the disk.
QString prependToFile(const QString &path, const QByteArray &block, const QString &stateFolder,
                      const CopyProgress &progress = {});
