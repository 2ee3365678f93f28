/*
 * Builds console screens as plain lists of lines and posts the return screen together with the
 * standard answers. The return prompt's wording comes from one helper, so a whole return screen
 * and a prompt line used alone read the same.
 */
#include "shell/consolescreen.h"

#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"

namespace
{
QString returnPrompt()
{
    return QStringLiteral("Enter \"c\" to return.");
}
} // namespace

QStringList consoleStandardAnswers()
{
    return {QStringLiteral("reboot"), QStringLiteral("poweroff"), QStringLiteral("c")};
}

QString consolePromptLine(const QString &prompt)
{
    return ConsoldIrozovo::console_UseChoose_PrefixText + prompt;
}

QString consoleReturnPromptLine()
{
    return consolePromptLine(returnPrompt());
}

QStringList consoleScreen(const QString &title, const QStringList &body, const QString &prompt)
{
    QStringList lines{ConsoldIrozovo::console_Title_SplitText, title, ConsoldIrozovo::console_Title_SplitText};
    lines << body;
    if (!prompt.isEmpty())
        lines << ConsoldIrozovo::console_Tail_SplitText << consolePromptLine(prompt);
    return lines;
}

QStringList consoleReturnScreen(const QString &title, const QString &text)
{
    return consoleScreen(title, {text}, returnPrompt());
}

ProgressBars progressBars(qint64 done, qint64 total)
{
    // A total of zero or less gives 0% and empty bars instead of a division by zero. The double
    // factor keeps large byte counts from overflowing. Fractions are cut off: 59 of 100 fills 5
    // panel cells and 11 console cells.
    const int percent = total > 0 ? static_cast<int>(done * 100.0 / total) : 0;
    // The bounds keep the number of empty cells, 10 - full, from going negative when done exceeds
    // total.
    const int full = qBound(0, percent / 10, 10);
    const int n = total > 0 ? qBound(0, static_cast<int>(done * 20.0 / total), 20) : 0;
    ProgressBars bars;
    bars.percent = percent;
    bars.lcd =
        QString(full, QChar(0xFF)) + QString(10 - full, QLatin1Char('_')) + QStringLiteral("      %1%").arg(percent);
    bars.console = QStringLiteral("[") + QString(n, QLatin1Char('=')) + QString(20 - n, QLatin1Char('_')) +
                   QStringLiteral("]") + QStringLiteral("  %1%").arg(percent);
    return bars;
}

void showConsoleReturnScreen(const QString &title, const QString &text)
{
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(consoleReturnScreen(title, text), consoleStandardAnswers());
}
