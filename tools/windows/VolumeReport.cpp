/*
 * Turns a filled VolumeReport into plain text lines, and error codes and reparse tags into
 * readable names. reportLines() walks the report section by section and hands single answers to
 * the small formatters above it, which look codes up in the constant tables and fall back to
 * numbers where a code has no name. Apart from errorText(), which may ask the system for a
 * message, nothing here queries Windows: the text rests on the fields as they were filled, so a
 * step that never ran shows as "not asked" or "unknown". A work folder that could not be made ends
 * the report early.
 */
#include "VolumeReport.h"

#include "WindowsFile.h"

#include <algorithm>
#include <cstddef>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Newer than MinGW's headers; the values GetVolumeInformationW and
// FILE_ATTRIBUTE_TAG_INFO are documented with.
constexpr DWORD SupportsPosixUnlinkRename = 0x00000400;
constexpr DWORD SupportsBlockRefcounting = 0x08000000;
// The Attribute constants are bits of a file's attribute word, the Supports ones bits of the
// volume's flags. The two words reuse the same values: 0x00000400 is "reparse point" in the first
// and "POSIX unlink and rename" in the second, so bitsText() must get the table that belongs to
// its word.
constexpr DWORD AttributeRecallOnOpen = 0x00040000;
constexpr DWORD AttributePinned = 0x00080000;
constexpr DWORD AttributeUnpinned = 0x00100000;
constexpr DWORD AttributeRecallOnDataAccess = 0x00400000;

// The errors the repair's calls meet on the volumes and shares logs are kept
// on, by name: a maintainer reads "ERROR_UNABLE_TO_MOVE_REPLACEMENT_2" more
// surely than "1177".
const std::pair<DWORD, const char *> ErrorNames[] = {
    {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
    {ERROR_NOT_SAME_DEVICE, "ERROR_NOT_SAME_DEVICE"},
    {ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT"},
    {ERROR_NOT_READY, "ERROR_NOT_READY"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
    {ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION"},
    {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL"},
    {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
    {ERROR_BAD_NETPATH, "ERROR_BAD_NETPATH"},
    {ERROR_UNEXP_NET_ERR, "ERROR_UNEXP_NET_ERR"},
    {ERROR_NETNAME_DELETED, "ERROR_NETNAME_DELETED"},
    {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
    {ERROR_DISK_FULL, "ERROR_DISK_FULL"},
    {ERROR_INVALID_NAME, "ERROR_INVALID_NAME"},
    {ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY"},
    {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS"},
    {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE"},
    {ERROR_DIRECTORY, "ERROR_DIRECTORY"},
    {ERROR_UNABLE_TO_REMOVE_REPLACED, "ERROR_UNABLE_TO_REMOVE_REPLACED"},
    {ERROR_UNABLE_TO_MOVE_REPLACEMENT, "ERROR_UNABLE_TO_MOVE_REPLACEMENT"},
    {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, "ERROR_UNABLE_TO_MOVE_REPLACEMENT_2"},
    {ERROR_USER_MAPPED_FILE, "ERROR_USER_MAPPED_FILE"},
    {ERROR_NOT_A_REPARSE_POINT, "ERROR_NOT_A_REPARSE_POINT"},
};

// Those that tell something about the repair's choices, in bit order.
const std::pair<DWORD, const char *> VolumeFlagNames[] = {
    {FILE_CASE_SENSITIVE_SEARCH, "case-sensitive names"},
    {FILE_PERSISTENT_ACLS, "ACLs"},
    {FILE_FILE_COMPRESSION, "compression"},
    {FILE_SUPPORTS_REPARSE_POINTS, "reparse points"},
    {SupportsPosixUnlinkRename, "POSIX unlink and rename"},
    {FILE_SUPPORTS_OBJECT_IDS, "object IDs"},
    {FILE_SUPPORTS_ENCRYPTION, "encryption"},
    {FILE_NAMED_STREAMS, "named streams"},
    {FILE_READ_ONLY_VOLUME, "READ-ONLY"},
    {FILE_SUPPORTS_TRANSACTIONS, "transactions"},
    {FILE_SUPPORTS_HARD_LINKS, "hard links"},
    {FILE_SUPPORTS_OPEN_BY_FILE_ID, "open by file ID"},
    {FILE_SUPPORTS_USN_JOURNAL, "USN journal"},
    {FILE_SUPPORTS_INTEGRITY_STREAMS, "integrity streams"},
    {SupportsBlockRefcounting, "block cloning"},
};

// Table order is the order of the words in the report. A bit without an entry is still visible in
// the hex number that bitsText() puts first.
const std::pair<DWORD, const char *> AttributeNames[] = {
    {FILE_ATTRIBUTE_READONLY, "read-only"},
    {FILE_ATTRIBUTE_HIDDEN, "hidden"},
    {FILE_ATTRIBUTE_SYSTEM, "system"},
    {FILE_ATTRIBUTE_DIRECTORY, "folder"},
    {FILE_ATTRIBUTE_ARCHIVE, "archive"},
    {FILE_ATTRIBUTE_SPARSE_FILE, "sparse"},
    {FILE_ATTRIBUTE_REPARSE_POINT, "reparse point"},
    {FILE_ATTRIBUTE_COMPRESSED, "compressed"},
    {FILE_ATTRIBUTE_OFFLINE, "offline"},
    {FILE_ATTRIBUTE_ENCRYPTED, "encrypted"},
    {AttributeRecallOnOpen, "recall on open"},
    {AttributePinned, "pinned"},
    {AttributeUnpinned, "unpinned"},
    {AttributeRecallOnDataAccess, "recall on data access"},
};

// Compared as whole values, not as bits. The cloud tags are not listed, because they form a family
// that differs in one hex digit; reparseTagText() recognises them by mask.
const std::pair<DWORD, const char *> TagNames[] = {
    {IO_REPARSE_TAG_MOUNT_POINT, "IO_REPARSE_TAG_MOUNT_POINT"},
    {IO_REPARSE_TAG_HSM, "IO_REPARSE_TAG_HSM"},
    {IO_REPARSE_TAG_HSM2, "IO_REPARSE_TAG_HSM2"},
    {IO_REPARSE_TAG_SIS, "IO_REPARSE_TAG_SIS"},
    {IO_REPARSE_TAG_WIM, "IO_REPARSE_TAG_WIM"},
    {IO_REPARSE_TAG_DFS, "IO_REPARSE_TAG_DFS"},
    {IO_REPARSE_TAG_SYMLINK, "IO_REPARSE_TAG_SYMLINK"},
    {IO_REPARSE_TAG_DFSR, "IO_REPARSE_TAG_DFSR"},
    {IO_REPARSE_TAG_DEDUP, "IO_REPARSE_TAG_DEDUP"},
    {IO_REPARSE_TAG_NFS, "IO_REPARSE_TAG_NFS"},
    {IO_REPARSE_TAG_FILE_PLACEHOLDER, "IO_REPARSE_TAG_FILE_PLACEHOLDER"},
    {IO_REPARSE_TAG_WOF, "IO_REPARSE_TAG_WOF"},
    {IO_REPARSE_TAG_WCI, "IO_REPARSE_TAG_WCI"},
    {IO_REPARSE_TAG_APPEXECLINK, "IO_REPARSE_TAG_APPEXECLINK"},
    {IO_REPARSE_TAG_PROJFS, "IO_REPARSE_TAG_PROJFS"},
    {IO_REPARSE_TAG_STORAGE_SYNC, "IO_REPARSE_TAG_STORAGE_SYNC"},
    {IO_REPARSE_TAG_ONEDRIVE, "IO_REPARSE_TAG_ONEDRIVE"},
    {IO_REPARSE_TAG_AF_UNIX, "IO_REPARSE_TAG_AF_UNIX"},
};

// Taking the table by reference to an array lets the compiler deduce its length, so a new entry
// needs no count changed. The first match wins.
template<std::size_t N>
const char *nameIn(const std::pair<DWORD, const char *> (&names)[N], DWORD value)
{
    for (const auto &[known, name] : names) {
        if (known == value)
            return name;
    }
    // Null means "no name here", and callers must test for it: errorText() then asks the system,
    // reparseTagText() tries the cloud family.
    return nullptr;
}

// Pads to eight digits, so 0x20 reads "0x00000020". Only the digits are made upper case; the
// prefix is added afterwards and keeps its small x.
QString hex32(DWORD value)
{
    return u"0x"_s + QString::number(value, 16).toUpper().rightJustified(8, u'0');
}

// The number comes first, then the names of the set bits: 0x21 with AttributeNames gives
// "0x00000021: read-only, archive". With no named bit set, the number stands alone.
template<std::size_t N>
QString bitsText(DWORD bits, const std::pair<DWORD, const char *> (&names)[N])
{
    QStringList set;
    for (const auto &[bit, name] : names) {
        // Enough as a test because the entries are single bits. An entry of several bits would be
        // named as soon as one of them is set.
        if (bits & bit)
            set.append(QString::fromLatin1(name));
    }
    return set.isEmpty() ? hex32(bits) : hex32(bits) + u": "_s + set.join(u", "_s);
}

// Zero-padded to 16 digits, the width of one half of what id128Text() prints, so the two IDs can
// be compared digit by digit.
QString hex64(quint64 value)
{
    return u"0x%1"_s.arg(value, 16, 16, QChar(u'0'));
}

// FILE_ID_128 as the number it is, so that an ID of 64 bits reads the same
// in both.
QString id128Text(const QByteArray &bytes)
{
    // Reversed in a copy, as the report's own bytes stay in the order the system gave them. The
    // lowest byte comes first there: 05 followed by fifteen zero bytes becomes "0x", 30 zeros and
    // "05".
    QByteArray number = bytes;
    std::reverse(number.begin(), number.end());
    return u"0x"_s + QString::fromLatin1(number.toHex());
}

// DRIVE_UNKNOWN, the field's initial value, and DRIVE_NO_ROOT_DIR both end in the default.
QString driveTypeText(UINT type)
{
    switch (type) {
    case DRIVE_REMOVABLE: return u"removable"_s;
    case DRIVE_FIXED: return u"fixed"_s;
    case DRIVE_REMOTE: return u"network"_s;
    case DRIVE_CDROM: return u"optical"_s;
    case DRIVE_RAMDISK: return u"RAM disk"_s;
    default: return u"unknown"_s;
    }
}

// A failure whose error is 0 gets words of its own, since errorText(0) would name a success code
// next to "failed". NotAsked leaves the switch and adds the reason, if one was noted.
QString answerText(const CallAnswer &answer)
{
    switch (answer.state) {
    case CallAnswer::State::Succeeded:
        return u"succeeded"_s;
    case CallAnswer::State::Failed:
        return answer.error == ERROR_SUCCESS ? u"failed, with no error code"_s
                                             : u"failed: "_s + errorText(answer.error);
    case CallAnswer::State::NotAsked:
        break;
    }
    return answer.why.isEmpty() ? u"not asked"_s : u"not asked: "_s + answer.why;
}

QString holdsText(Holds holds)
{
    switch (holds) {
    case Holds::Nothing: return u"nothing"_s;
    case Holds::OldLog: return u"the old log"_s;
    case Holds::NewFile: return u"the new file"_s;
    case Holds::OtherBytes: return u"other bytes"_s;
    }
    return {};
}

// Tells the call's answer, then the retries, then what the two names hold if that is unexpected. A
// failure with 1177 that leaves nothing under the log's name and the old log under the backup name
// reads "failed: 1177 ERROR_UNABLE_TO_MOVE_REPLACEMENT_2; afterwards the log's name holds nothing,
// the backup name the old log".
QString replaceText(const ReplaceAnswer &answer)
{
    QString text = answerText(answer.call);
    // Must come before the comparison below: in an answer never filled both names hold Nothing,
    // which would be told as a finding.
    if (answer.call.state == CallAnswer::State::NotAsked)
        return text;
    if (answer.tries > 1 && answer.call.ok())
        text += u" at try %1, after busy errors (an antivirus or indexer holding a new file?)"_s.arg(answer.tries);
    else if (answer.tries > 1)
        text += u", %1 tries over about two seconds"_s.arg(answer.tries);
    // Said only where it is not what the answer promises.
    const auto [name, backup] = answer.call.ok() ? std::pair(Holds::NewFile, Holds::OldLog)
                                                 : std::pair(Holds::OldLog, Holds::Nothing);
    // A success should leave the new file under the log's name and the old log under the backup
    // name; a failure should leave the log where it was and no backup.
    if (answer.name != name || answer.backup != backup) {
        text += u"; afterwards the log's name holds %1, the backup name %2"_s.arg(holdsText(answer.name),
                                                                                 holdsText(answer.backup));
    }
    return text;
}

QString lastWriteText(LastWriteFrom from)
{
    switch (from) {
    case LastWriteFrom::OldLog: return u"the old log's"_s;
    case LastWriteFrom::NewFile: return u"the new file's"_s;
    case LastWriteFrom::Neither: return u"neither the old log's nor the new file's"_s;
    case LastWriteFrom::Unknown: break;
    }
    return u"unknown (the times could not be set or read)"_s;
}

// Keeps "not known" apart from "no": an empty optional gives the third text, never the second.
QString yesNo(const std::optional<bool> &value, const QString &yes, const QString &no, const QString &unknown)
{
    return value ? (*value ? yes : no) : unknown;
}

} // namespace

// Names from the table come without the system's text, as in "32 ERROR_SHARING_VIOLATION". Other
// codes get the system's English message in brackets, or stay a bare number where there is none.
QString errorText(DWORD error)
{
    if (const char *name = nameIn(ErrorNames, error))
        return u"%1 %2"_s.arg(error).arg(QString::fromLatin1(name));
    wchar_t *message = nullptr;
    // With ALLOCATE_BUFFER the function writes the address of a buffer of its own into `message`,
    // hence the cast of a pointer to the pointer. IGNORE_INSERTS is needed because system messages
    // may contain placeholders such as %1 and no arguments are passed for them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                        reinterpret_cast<wchar_t *>(&message), 0, nullptr);
    QString text = QString::number(error);
    // Trimmed because system messages end in a line break, which would split a report line.
    if (length > 0 && message)
        text += u" ("_s + QString::fromWCharArray(message, int(length)).trimmed() + u')';
    // The buffer belongs to the caller and is freed with LocalFree; the text was copied out of it
    // above.
    if (message)
        LocalFree(message);
    return text;
}

QString reparseTagText(DWORD tag)
{
    if (tag == 0)
        return u"none: not a reparse point"_s;
    QString name;
    // Exact names go first, then the cloud family: with the mask's bits taken out, a member equals
    // IO_REPARSE_TAG_CLOUD. Bits 12 to 15 tell the member, so 0x9000601A becomes
    // IO_REPARSE_TAG_CLOUD_6 and 0x9000A01A ends in _A.
    if (const char *known = nameIn(TagNames, tag))
        name = QString::fromLatin1(known);
    else if ((tag & ~DWORD(IO_REPARSE_TAG_CLOUD_MASK)) == DWORD(IO_REPARSE_TAG_CLOUD))
        name = tag == DWORD(IO_REPARSE_TAG_CLOUD) ? u"IO_REPARSE_TAG_CLOUD"_s
                                                  : u"IO_REPARSE_TAG_CLOUD_%1"_s.arg((tag >> 12) & 0xF, 0, 16).toUpper();
    // Asked of WindowsFile by the tag's value, not its name, so a tag unknown to the table is
    // still told as a link or a plain file.
    const QString use = WindowsFile::isLinkTag(tag) ? u"a link: the repair rewrites a log through it in place"_s
                                                    : u"a plain file to the repair"_s;
    return (name.isEmpty() ? hex32(tag) : hex32(tag) + u' ' + name) + u" ("_s + use + u')';
}

QStringList reportLines(const VolumeReport &report)
{
    QStringList lines;
    QString first = u"zeved volume probe %1 on %2"_s.arg(QStringLiteral(ZEVED_VERSION), report.system);
    if (!report.wine.isEmpty())
        first += u", UNDER WINE %1: every answer below is Wine's, from a Linux file system, not a Windows volume's"_s
                     .arg(report.wine);
    lines << first << u"Folder: "_s + report.folder;

    // Stands before the check of the work folder, so what was learnt about the placeholder is told
    // even where that folder could not be made.
    if (!report.placeholder.isEmpty()) {
        lines << QString() << u"Placeholder: "_s + report.placeholder;
        if (!report.placeholderOpen.ok()) {
            lines << u"  Opened as a reparse point: "_s + answerText(report.placeholderOpen);
        } else {
            lines << u"  Reparse tag: "_s + reparseTagText(report.placeholderTag)
                  << u"  Attributes: "_s + bitsText(report.placeholderAttributes, AttributeNames)
                  << u"  File system: "_s
                    + (report.placeholderFileSystem.isEmpty() ? u"not said"_s : report.placeholderFileSystem);
        }
    }

    lines << QString();
    if (!report.workFolderMade.ok()) {
        // Both texts go into one arg() call, which fills the places in a single pass. Chained
        // calls would also replace a "%2" that happens to be part of the folder's name.
        lines << u"The probe's folder %1 could not be made (%2): nothing was asked of the volume."_s.arg(
            report.workFolder, errorText(report.workFolderMade.error));
        return lines;
    }

    // Numbers are shown only where their call succeeded, so an ID's initial 0 is not mistaken for
    // an answer. Flags of 0 are an answer, "0x00000000"; only missing ones are "not said".
    lines << u"Volume"_s
          << u"  File system: %1, drive type %2"_s.arg(report.fileSystem.isEmpty() ? u"not said"_s : report.fileSystem,
                                                        driveTypeText(report.driveType))
          << u"  Flags: "_s + (report.flags ? bitsText(*report.flags, VolumeFlagNames) : u"not said"_s)
          << u"  64-bit file ID (GetFileInformationByHandle): "_s
            + (report.id64Call.ok() ? hex64(report.id64) : answerText(report.id64Call))
          << u"  128-bit file ID (FileIdInfo): "_s
            + (report.id128Call.ok() ? id128Text(report.id128) : answerText(report.id128Call))
          << u"  File IDs the repair goes by: "_s + (report.repairSeesIds ? u"given"_s : u"none (0)"_s);
    // Three things can leave this open, each told differently: the rename did not succeed, the
    // renamed file could not be looked at, or there are no IDs to compare.
    QString afterRename;
    if (!report.rename.ok())
        afterRename = u"not asked: the rename "_s + answerText(report.rename);
    else
        afterRename = yesNo(report.idSurvivesRename, u"the same"_s, u"changed"_s,
                            report.repairSeesIds ? u"unknown: the renamed file could not be looked at"_s
                                                 : u"unknown: the volume gives no IDs"_s);
    lines << u"  ID after a rename: "_s + afterRename;
    // Where what was seen and what the repair assumes differ, the repair
    // chooses wrongly on this volume.
    QString trusted = report.repairTrustsIds ? u"yes: it replaces logs by a new file"_s
                                             : u"no: it rewrites logs in place"_s;
    // An unknown outcome contradicts nothing, so a value is required first. The mark appears in
    // both directions: IDs that changed though trusted, and IDs that held though not trusted.
    if (report.idSurvivesRename && *report.idSurvivesRename != report.repairTrustsIds)
        trusted += u" (NOT what the rename above shows)"_s;
    lines << u"  The repair takes the IDs to hold across a rename: "_s + trusted;

    lines << QString() << u"Flushes (FlushFileBuffers)"_s
          << u"  A file, through the handle that wrote it: "_s + answerText(report.fileFlush)
          << u"  The folder, opened for writing with backup semantics: "_s
            + (report.folderOpen.ok() ? answerText(report.folderFlush)
                                      : u"not opened: "_s + answerText(report.folderOpen));

    lines << QString() << u"ReplaceFileW (REPLACEFILE_WRITE_THROUGH, with a backup name)"_s
          << u"  Nobody else holding the log: "_s + replaceText(report.replacePlain);
    // The last write and the archive attribute describe the log a successful replace left; after a
    // failure they have no meaning.
    if (report.replacePlain.call.ok()) {
        lines << u"    The result's last write: "_s + lastWriteText(report.replacePlain.lastWrite)
              << u"    The result's archive attribute (the old log's was cleared): "_s
                + yesNo(report.replacePlain.archive, u"set"_s, u"cleared"_s,
                        u"unknown: the volume would not clear it"_s);
    }
    lines << u"  Another handle on the log, sharing only reading: "_s + replaceText(report.replaceHeldSharingRead)
          << u"  Another handle on the log, sharing reading and deletion: "_s
            + replaceText(report.replaceHeldSharingReadDelete)
          << u"  Object IDs (FSCTL_CREATE_OR_GET_OBJECT_ID): "_s
            + (report.objectId.ok() ? u"given"_s : answerText(report.objectId) + u": the volume gives none"_s);
    if (report.objectId.ok()) {
        lines << u"  A log with an object ID: "_s + replaceText(report.replaceWithObjectId);
        if (report.replaceWithObjectId.call.ok()) {
            lines << u"    The result's last write: "_s + lastWriteText(report.replaceWithObjectId.lastWrite)
                  << u"    The object ID stayed with the name: "_s
                    + yesNo(report.replaceWithObjectId.objectIdKept, u"yes"_s, u"no"_s, u"unknown"_s);
        }
    }

    // A flush needs the handle from the opening, so where the opening did not succeed its answer
    // is told instead.
    const auto opened = [](const CallAnswer &opening, const CallAnswer &flush) {
        return opening.ok() ? u"opened, flush "_s + answerText(flush) : u"not opened: "_s + answerText(opening);
    };
    lines << QString() << u"A reader holding the log, sharing only reading"_s
          << u"  Flush through a new handle opened for writing by name: without the reader %1; with it %2"_s.arg(
                 opened(report.openForWriting, report.flushByName),
                 opened(report.openForWritingWhileRead, report.flushByNameWhileRead))
          << u"  MoveFileExW of another file over the name (REPLACE_EXISTING, WRITE_THROUGH): without the reader %1; with it %2"_s
                 .arg(answerText(report.moveOver), answerText(report.moveOverWhileRead));

    const auto same = [](const std::optional<bool> &value) { return yesNo(value, u"the same"_s, u"CHANGED"_s, u"unknown"_s); };
    lines << QString() << u"The repair's own calls"_s
          << u"  New file, delete-on-close mark: set %1; cleared %2; the file after its handle closed: %3"_s.arg(
                 answerText(report.markSet), answerText(report.markCleared),
                 yesNo(report.keptAfterClose, u"kept"_s, u"GONE (the repair could not replace here)"_s, u"unknown"_s))
          << u"  ReplaceFileW with the log held as the repair holds it: "_s + replaceText(report.replaceAsRepair)
            + (report.replaceLetGo ? u" (refused while held: let go for the call)"_s : QString());
    if (report.replaceAsRepair.call.ok()) {
        // A missing ID counts as kept, while a missing size or last write counts as changed. With
        // no ID and the other two the same the line says "no"; with no ID and an unknown size it
        // says "YES, with a read error".
        lines << u"    The moved-aside log against the log before: ID %1, size %2, last write %3"_s.arg(
                     report.asideKeepsId ? same(report.asideKeepsId) : u"unknown: the volume gives no IDs"_s,
                     same(report.asideKeepsSize), same(report.asideKeepsLastWrite))
              << u"    The repair moves every replace here back: "_s
                + ((report.asideKeepsId.value_or(true) && report.asideKeepsSize.value_or(false)
                    && report.asideKeepsLastWrite.value_or(false))
                       ? u"no"_s
                       : u"YES, with a read error"_s);
    }
    lines << u"  Flushes through the repair's handles (a volume that takes none, ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED, passes):"_s
          << u"    The new file: "_s + answerText(report.newFileFlush)
          << u"    The log's new name, by name: "_s + answerText(report.nameFlush)
          << u"    A log rewritten in place: "_s + answerText(report.inPlaceFlush)
          << u"    The copy of its old bytes: "_s + answerText(report.copyFlush);

    lines << QString()
          << u"ReFS: whether flushing a file makes a rename durable cannot be asked without cutting the power; not asked."_s;
    // The sections above are printed all the same, with steps not reached showing their initial
    // "not asked" or "unknown"; this line explains why.
    if (report.stopped)
        lines << u"Stopped by Ctrl+C: the steps after it were not asked."_s;
    if (report.leftBehind.isEmpty()) {
        lines << u"Every file the probe made in %1 is removed."_s.arg(report.workFolder);
    } else {
        lines << u"Left behind (held by another program?), to be deleted by hand:"_s;
        for (const QString &path : report.leftBehind)
            lines << u"  "_s + path;
    }
    return lines;
}
