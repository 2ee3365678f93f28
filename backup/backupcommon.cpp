/*
 * Gives the backup panels their console screen lines and answers, plus the main window and flash
 * type read from globals.
 */
#include "backup/backupcommon.h"

#include "board/boardtype.h"
#include "shell/consoldirozovo.h"
#include "board/globals.h"
#include "shell/mainwidget.h"

TMainWidget *backupMainWindow()
{
    // Null when gMainWidget is unset or of another class, so callers must check.
    return qobject_cast<TMainWidget *>(gMainWidget);
}

QString flashKindText()
{
    return gCurrentBoardInfo ? gCurrentBoardInfo->getOnboardFlashType() : QStringLiteral("eMMC Flash");
}

QStringList backupStandardAnswers()
{
    return {QStringLiteral("reboot"), QStringLiteral("poweroff"), QStringLiteral("c")};
}

QStringList backupConsoleScreen(const QString &title, const QStringList &body, const QString &prompt)
{
    QStringList lines{ConsoldIrozovo::console_Title_SplitText, title, ConsoldIrozovo::console_Title_SplitText};
    lines << body;
    // Without a prompt the tail rule goes too: a two-line body gives five lines, with one seven.
    if (!prompt.isEmpty())
        lines << ConsoldIrozovo::console_Tail_SplitText << ConsoldIrozovo::console_UseChoose_PrefixText + prompt;
    return lines;
}
