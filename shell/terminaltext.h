// Texts from media and users (set names, file names, titles) on the two
// character screens, the text console and the USB panel. A control
// character there would end a line or start a terminal sequence, so it is
// shown as "?"; the touch screen shows the text as it is. And the other
// way round: what a script wrote for a terminal, read as the terminal
// would show it.
#pragma once

#include <QString>
#include <QStringList>

// C0 controls, DEL and C1 controls each become "?"; the length stays.
QString terminalText(const QString &text);

// One line of a script's output as a terminal leaves it: a carriage return
// takes the cursor back to the start, so a counter drawn over itself shows
// its last state; a backspace erases the whole character before the cursor
// (a surrogate pair, a base with its marks); escape sequences (colours,
// cursor moves, erasing within the line, window titles) are read, not
// shown, and other control characters are dropped. Text comes in pieces
// that hold no line feed; a sequence may be split between two pieces.
class TerminalLine
{
public:
    // The widest line a cursor move reaches: what a line can show, far past
    // any panel. A count past it (ESC [ 999999999 C) stops there, so a few
    // bytes of output never cost more than a line of this width.
    static constexpr qsizetype kMaxColumns = 1024;
    // The parameter bytes of one sequence that are kept; the rest is read
    // and dropped.
    static constexpr qsizetype kMaxParameterBytes = 32;

    void write(const QString &piece);
    // What the line shows now.
    QString text() const;
    bool isEmpty() const { return cells.isEmpty(); }
    // A new line: nothing shown, the cursor at its start.
    void clear();

private:
    void put(const QString &character);
    void control(char16_t c);
    void sequence(char16_t final);
    // Moves the cursor to the column, counted from 0, no further than a
    // line can show; the cells up to it are there, blank where nothing was.
    void moveTo(qsizetype column);

    enum class State { Text, Escape, EscapeIntermediate, Csi, String, StringEscape };
    QStringList cells; // one character each
    qsizetype cursor = 0;
    State state = State::Text;
    QString parameters;         // of the escape sequence being read
    char16_t highSurrogate = 0; // the first half of a pair, its second to come
};

// A whole line, read as above.
QString terminalLineText(const QString &line);
