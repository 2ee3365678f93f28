// Small pieces shared by the panels of the backup page.
#pragma once

#include <QString>
#include <QStringList>

class TMainWidget;

// The main window when gMainWidget is one (tests may set another receiver).
TMainWidget *backupMainWindow();
// "eMMC Flash" or "UFS Device" for the running board.
QString flashKindText();
// The console answers of every backup screen that waits for the user.
QStringList backupStandardAnswers();
// rule, title, rule, the body lines, and when a prompt is given: tail rule
// and ">>>" with the prompt.
QStringList backupConsoleScreen(const QString &title, const QStringList &body, const QString &prompt = QString());
