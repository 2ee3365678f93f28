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

void showConsoleReturnScreen(const QString &title, const QString &text)
{
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(consoleReturnScreen(title, text), consoleStandardAnswers());
}
