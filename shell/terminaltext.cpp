#include "shell/terminaltext.h"

#include <QChar>

QString terminalText(const QString &text)
{
    QString shown = text;
    for (QChar &c : shown) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            c = QLatin1Char('?');
    }
    return shown;
}

namespace
{
constexpr char16_t kEscape = 0x1b;
constexpr char16_t kCsi8Bit = 0x9b;
constexpr char16_t kOsc8Bit = 0x9d;
constexpr char16_t kStringTerminator8Bit = 0x9c;
constexpr char16_t kBell = 0x07;
constexpr qsizetype kTabStop = 8;

bool isCombining(QChar c)
{
    const QChar::Category category = c.category();
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing || c.unicode() == 0x200d ||
           (c.unicode() >= 0xfe00 && c.unicode() <= 0xfe0f);
}
} // namespace

void TerminalLine::clear()
{
    cells.clear();
    cursor = 0;
    state = State::Text;
    parameters.clear();
    highSurrogate = 0;
}

QString TerminalLine::text() const
{
    return cells.join(QString());
}

void TerminalLine::put(const QString &character)
{
    // A mark or a joiner belongs to the character before it.
    if (character.size() == 1 && isCombining(character.at(0)) && cursor > 0) {
        cells[cursor - 1] += character;
        return;
    }
    if (cursor < cells.size())
        cells[cursor] = character;
    else
        cells << character;
    ++cursor;
}

void TerminalLine::control(char16_t c)
{
    switch (c) {
    case u'\r':
        cursor = 0;
        break;
    case u'\b':
        // Erased whole, and the cursor stays on the blank that is left.
        if (cursor > 0)
            cells[--cursor] = QStringLiteral(" ");
        break;
    case u'\t':
        do
            put(QStringLiteral(" "));
        while (cursor % kTabStop != 0);
        break;
    default:
        break; // a bell, a shift: nothing to show
    }
}

namespace
{
// The first parameter of a sequence: 0 when none is given, -1 when it is
// not a plain number (a private mode, an intermediate byte); a number past
// the widest line counts as the widest line.
qsizetype firstParameter(const QString &parameters)
{
    qsizetype value = 0;
    for (const QChar c : parameters) {
        if (c == QLatin1Char(';'))
            break;
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        value = qMin<qsizetype>(value * 10 + (c.unicode() - u'0'), TerminalLine::kMaxColumns);
    }
    return value;
}
} // namespace

void TerminalLine::moveTo(qsizetype column)
{
    // A line longer than the limit (text itself is never cut) keeps its
    // cursor where the text left it.
    cursor = qBound<qsizetype>(0, column, qMax(cursor, kMaxColumns - 1));
    while (cells.size() < cursor)
        cells << QStringLiteral(" ");
}

void TerminalLine::sequence(char16_t final)
{
    const qsizetype first = firstParameter(parameters);
    if (first < 0)
        return; // a variant this reader does not know changes nothing
    const qsizetype count = qMax<qsizetype>(1, first);
    switch (final) {
    case u'K': // erase in the line: to its end, to the cursor, all of it
        if (first == 0) {
            cells = cells.mid(0, cursor);
        } else if (first == 1 || first == 2) {
            for (qsizetype i = 0; i < qMin(cursor + 1, cells.size()); ++i)
                cells[i] = QStringLiteral(" ");
            if (first == 2)
                cells = cells.mid(0, cursor);
        }
        break; // any other kind of erase is ignored, as a terminal does
    case u'C': // forward
        moveTo(cursor + count);
        break;
    case u'D': // back
        cursor = qMax<qsizetype>(0, cursor - count);
        break;
    case u'G': // to a column, counted from 1
        moveTo(qMin(count, kMaxColumns) - 1);
        break;
    default:
        break; // colours and the rest change nothing of the text
    }
}

void TerminalLine::write(const QString &piece)
{
    for (const QChar ch : piece) {
        const char16_t c = ch.unicode();
        switch (state) {
        case State::Text:
            if (highSurrogate) {
                const char16_t high = highSurrogate;
                highSurrogate = 0;
                if (QChar::isLowSurrogate(c)) {
                    put(QString(QChar(high)) + ch);
                    continue;
                }
                put(QString(QChar(high)));
            }
            if (c == kEscape) {
                state = State::Escape;
            } else if (c == kCsi8Bit) {
                parameters.clear();
                state = State::Csi;
            } else if (c == kOsc8Bit || c == 0x90 || c == 0x98 || c == 0x9e || c == 0x9f) {
                state = State::String;
            } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
                control(c);
            } else if (QChar::isHighSurrogate(c)) {
                highSurrogate = c;
            } else {
                put(QString(ch));
            }
            break;
        case State::Escape:
            if (c == u'[') {
                parameters.clear();
                state = State::Csi;
            } else if (c == u']' || c == u'P' || c == u'X' || c == u'^' || c == u'_') {
                state = State::String; // a title, a device string: up to its terminator
            } else if (c >= 0x20 && c <= 0x2f) {
                state = State::EscapeIntermediate;
            } else {
                state = State::Text; // a two-character sequence (ESC 7, ESC =, ...)
            }
            break;
        case State::EscapeIntermediate:
            if (c < 0x20 || c > 0x2f)
                state = State::Text;
            break;
        case State::Csi:
            if (c >= 0x40 && c <= 0x7e) {
                sequence(c);
                state = State::Text;
            } else if (c >= 0x20 && c <= 0x3f) {
                if (parameters.size() < kMaxParameterBytes)
                    parameters += ch;
            } else if (c == kEscape) {
                state = State::Escape;
            } else {
                state = State::Text; // not a sequence after all
            }
            break;
        case State::String:
            if (c == kBell || c == kStringTerminator8Bit)
                state = State::Text;
            else if (c == kEscape)
                state = State::StringEscape;
            break;
        case State::StringEscape:
            state = c == u'\\' ? State::Text : State::String;
            break;
        }
    }
}

QString terminalLineText(const QString &line)
{
    TerminalLine terminal;
    terminal.write(line);
    return terminal.text();
}
