/*
 * Runs one repair from the selection check to the rewritten log, each stage handing its result to
 * the next.
 */
#include "RepairCurrentFile.h"

#include "FileErrors.h"
#include "HeaderBlock.h"
#include "StagingFile.h"

#include <new>

using namespace Qt::StringLiterals;

QString RepairCurrentFile(const RepairContext &context)
{
    if (context.currentFile.isEmpty()) {
        context.feedback.messageBeep(zeved::Beep::Information);
        context.feedback.showMessage(u"ファイルを選択、またはドラッグドロップしてください"_s);
        return {};
    }
    try {
        const QStringList lines = headerBlockLines(context.settings());
        const StagedBlock staged = stageHeaderBlock(context.programFolder, context.stateFolder, lines);
        // Passes the bytes, not staged.path: another instance may have replaced that file since.
        return prependToFile(context.currentFile, staged.bytes, context.stateFolder, context.progress);
    } catch (const std::bad_alloc &) {
        // Only a failed allocation is translated; a RepairError from the calls above passes
        // through unchanged.
        throw FileErrors::outOfMemory();
    }
}
