// The OS-selection screen as the main menu of the USB panel and the text
// console. OSSelectMenus owns the building of the panel's view of the OS
// list and of the console main menu with its accepted answers, the handling
// of the panel keys, and the one parser of console answers. It keeps no
// state of its own: the list, the cursor and the signals it emits are the
// screen's, and both views are built anew from them at every post.
#pragma once

#include <QString>
#include <QStringList>

class TOSSelectWidget;

class OSSelectMenus
{
public:
    explicit OSSelectMenus(TOSSelectWidget &screen) : screen(screen) {}

    // The panel lines of the OS list for the given titles and cursor.
    static QStringList lcdLinesFor(const QStringList &titles, int cursor);
    // The panel lines of the OS list as it stands, or of the message that
    // takes its place (no flash, no image sets).
    QStringList lcdView() const;
    // Posts the OS list to the USB panel.
    void postLCDView();
    // Posts the console main menu with its answers.
    void postConsoleMainMenu();
    // Key 1 moves the cursor, key 2 chooses the entry at it; the install
    // detail and backup screens take a key first when they are done, and a
    // panel that shows something else than the list first gets the list.
    void lcdKeyPressed(int key);
    // One line typed at the console, acted on only when the console screen
    // shown last offered it.
    void consoleAnswer(const QString &text);

private:
    TOSSelectWidget &screen;
};
