// The layout of a text-console screen: a title between two rules, the body,
// and, on screens that wait for an answer, the tail rule and the prompt;
// and the progress bars of a transfer on the console and the USB panel.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// "reboot", "poweroff" and "c": what every waiting screen accepts.
QStringList consoleStandardAnswers();
// ">>>" and the prompt, the last line of a waiting screen.
QString consolePromptLine(const QString &prompt);
// The prompt line of a screen that "c" leaves.
QString consoleReturnPromptLine();
// rule, title, rule, the body lines, and when a prompt is given: the tail
// rule and its prompt line.
QStringList consoleScreen(const QString &title, const QStringList &body, const QString &prompt = QString());
// A screen that says one text and that "c" leaves.
QStringList consoleReturnScreen(const QString &title, const QString &text);
// Posts consoleReturnScreen with the standard answers.
void showConsoleReturnScreen(const QString &title, const QString &text);

// How far a transfer of total bytes is, each bar followed by the percentage:
// ten cells on the panel, twenty between brackets on the console.
struct ProgressBars {
    QString lcd;
    QString console;
    int percent = 0;
};
ProgressBars progressBars(qint64 done, qint64 total);
