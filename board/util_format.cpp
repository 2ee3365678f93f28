/*
 * Turns sizes, durations and 64-bit values into display text, and parses or cleans up text coming
 * the other way. Both size functions share one scaling loop and differ only in the step. The three
 * duration functions split the seconds alike, then choose a layout by the largest unit that is not
 * zero. Nothing is kept between calls.
 */
#include "board/util.h"

#include <QDebug>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace
{
QString sizeWithUnits(int64_t bytes, float step)
{
    static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB"};
    static const int decimals[] = {0, 0, 0, 1, 2};
    float value = static_cast<float>(bytes);
    int unit = 0;
    // Stops at TB, so larger sizes just grow in that unit. 32000000000 bytes become "32.0 GB" with
    // step 1000 and "29.8 GB" with step 1024. Rounding comes after the unit is chosen: 999600 with
    // step 1000 prints "1000 KB". Negative values stay in bytes.
    while (value >= step && unit < 4) {
        // 1/1024 is exact in binary, 1/1000 is not: the decimal steps divide,
        // or sizes such as 988.9 GB would come out one tenth higher.
        if (step == 1024.0f)
            value *= 0.0009765625f;
        else
            value /= step;
        ++unit;
    }
    return QString::number(static_cast<double>(value), 'f', decimals[unit]) + QLatin1Char(' ') +
           QLatin1String(units[unit]);
}
} // namespace

QString Util::size_human(int64_t bytes)
{
    return sizeWithUnits(bytes, 1024.0f);
}

QString Util::size_human1000(int64_t bytes)
{
    return sizeWithUnits(bytes, 1000.0f);
}

QString Util::seconds_to_DHMS_US2(uint32_t s)
{
    const uint32_t d = s / 86400, h = (s / 3600) % 24, m = (s / 60) % 60, sec = s % 60;
    // From one day on the seconds are dropped: 90061 gives "1d1h1m", while 86399 gives "23:59:59".
    if (s >= 86400)
        return QStringLiteral("%1d%2h%3m").arg(d).arg(h).arg(m);
    return QString::asprintf("%02u:%02u:%02u", h, m, sec);
}

QString Util::seconds_to_DHMS_US(uint32_t s)
{
    const uint32_t d = s / 86400, h = (s / 3600) % 24, m = (s / 60) % 60, sec = s % 60;
    // Each test relies on the ones before it having returned: 125 gives "2m5s", 3725 "1h2m5s",
    // 90061 "1d1h1m".
    if (d == 0 && h == 0 && m == 0)
        return QStringLiteral("00:00:%1").arg(sec);
    if (d == 0 && h == 0)
        return QStringLiteral("%1m%2s").arg(m).arg(sec);
    if (d == 0)
        return QStringLiteral("%1h%2m%3s").arg(h).arg(m).arg(sec);
    return QStringLiteral("%1d%2h%3m").arg(d).arg(h).arg(m);
}

QString Util::seconds_to_DHMS(uint32_t s)
{
    const uint32_t d = s / 86400, h = (s / 3600) % 24, m = (s / 60) % 60, sec = s % 60;
    // Minutes show even when zero, and unlike the other two layouts the seconds remain beyond a
    // day.
    if (d == 0 && h == 0)
        return QString::fromUtf8("%1分%2秒").arg(m).arg(sec);
    if (d != 0)
        return QString::fromUtf8("%1天%2时%3分%4秒").arg(d).arg(h).arg(m).arg(sec);
    return QString::fromUtf8("%1时%2分%3秒").arg(h).arg(m).arg(sec);
}

QStringList Util::splitWords(const QString &text)
{
    QStringList words;
    QString word;
    for (const QChar c : text) {
        if (c.isSpace()) {
            words.append(word);
            word.clear();
        } else {
            word.append(c);
        }
    }
    // Appended even when empty, so n separators give n + 1 words and an empty text gives one empty
    // word.
    words.append(word);
    return words;
}

QString Util::int64ToHexString(int64_t v)
{
    // Eight digits is a minimum, not a limit: 4096 gives 0x00001000, and -1, taken as unsigned,
    // gives sixteen F digits.
    return QStringLiteral("0x") +
           QString::number(static_cast<qulonglong>(v), 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

int64_t Util::hexStringToLongLong(const QString &text, bool *ok)
{
    QString digits = text;
    if (digits.toLower().startsWith(QLatin1String("0x")))
        digits.remove(0, 2);
    qDebug() << "HEXString: " << digits;
    // Hexadecimal digits only: the text conversion would also take a sign
    // and surrounding blanks, and these values become partition offsets.
    const auto isHexDigit = [](QChar c) {
        const char16_t u = c.toLower().unicode();
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f');
    };
    // all_of is true for an empty range, so a bare "0x" needs the isEmpty() test.
    bool valid = !digits.isEmpty() && std::all_of(digits.cbegin(), digits.cend(), isHexDigit);
    // Values above 7FFFFFFFFFFFFFFF overflow and clear valid, so the text of a negative number
    // does not convert back. Failure returns 0, which only ok tells from a real zero.
    const qlonglong value = valid ? digits.toLongLong(&valid, 16) : 0;
    if (ok)
        *ok = valid;
    return valid ? value : 0;
}

bool Util::isdigitstr(const char *s)
{
    if (!s)
        return false;
    // An empty string passes, having no character that is not a digit.
    return strspn(s, "0123456789") == strlen(s);
}

QStringList Util::removeSameItem(const QStringList &list)
{
    QStringList kept;
    // The first of equal items stays, in its place: b, a, b becomes b, a.
    for (const QString &item : list)
        if (!kept.contains(item, Qt::CaseSensitive))
            kept.append(item);
    return kept;
}

void Util::printCharacters(const QString &text)
{
    QStringList quoted;
    for (QChar c : text)
        quoted << QStringLiteral("'%1'").arg(c);
    printf("%s\n", quoted.join(QLatin1Char(' ')).toLocal8Bit().constData());
}
