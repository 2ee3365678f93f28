/*
 * Scans the CMDLINE line with one cursor, `pos`, and records each item as numbers plus positions
 * in the caller's text, so the names are readable only while that text exists. parse_hex moves the
 * cursor past a number, even when it then fails, while junk prints the rest of the line and
 * supplies the error code. An item is stored only after its last check, so a failure leaves just
 * whole items in the list.
 */
#include "engine/tables/mtdparts.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

// A hexadecimal number (optional 0x); false for no digits or a value beyond
// MTDPARTS_SECTORS_MAX.
bool parse_hex(std::string_view s, size_t &pos, uint64_t &value)
{
    // A bare "0x" is consumed here and then fails for want of digits, while "0@" keeps its zero as
    // a digit.
    if (pos + 1 < s.size() && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X'))
        pos += 2;
    size_t digits = 0;
    value = 0;
    while (pos < s.size() && isxdigit(static_cast<unsigned char>(s[pos]))) {
        const char c = s[pos];
        const int d = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
        // Tested before multiplying, so value never exceeds the limit 0x3FFFFFFFFFFFFF: at
        // 0x3FFFFFFFFFFFF a further 'f' still fits, at 0x4000000000000 even a '0' is refused.
        if (value > (MTDPARTS_SECTORS_MAX - static_cast<uint64_t>(d)) / 16)
            return false;
        value = value * 16 + static_cast<uint64_t>(d);
        pos++;
        digits++;
    }
    return digits > 0;
}

bool ends_with(std::string_view s, std::string_view suffix)
{
    // The length test comes first because the subtraction would wrap for a shorter s and substr
    // would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int junk(std::string_view line, size_t pos)
{
    printf("** Fail: invalid mtdparts item at \"%.*s\" **\n", static_cast<int>(line.size() - pos), line.data() + pos);
    return -EINVAL;
}

} // namespace

int mtdparts_read(const char *text, size_t len, mtdparts_list *out, bool keep_bad_sizes)
{
    if (!text || !out)
        return -EINVAL;
    out->count = 0;
    out->mtdparts = out->list_begin = out->list_end = 0;
    const std::string_view all(text, len);
    out->line_end = all.size();
    if (all.find('\0') != std::string_view::npos) {
        printf("** Fail: NUL byte in the parameter text **\n");
        return -EINVAL;
    }
    const size_t cmdline = all.find("CMDLINE:");
    if (cmdline == std::string_view::npos)
        return -EINVAL;
    const size_t eol = all.find_first_of("\r\n", cmdline);
    out->line_end = eol == std::string_view::npos ? all.size() : eol;
    // Cut from position 0, not from "CMDLINE:", so positions in line are also positions in text.
    const std::string_view line = all.substr(0, out->line_end);

    const size_t mtdparts = line.find("mtdparts", cmdline);
    if (mtdparts == std::string_view::npos)
        return 0;
    size_t pos = line.find(':', mtdparts);
    if (pos == std::string_view::npos)
        return 0;
    pos++;
    out->mtdparts = mtdparts;
    out->list_begin = out->list_end = pos;

    for (;;) {
        // Whatever follows the last ')' is no item: the list ends there.
        const size_t close = line.find(')', pos);
        if (close == std::string_view::npos)
            return out->count;
        mtdparts_item item = {};
        item.begin = pos;
        item.size_ok = true;
        if (pos < line.size() && line[pos] == '-') {
            pos++;
        } else if (!parse_hex(line, pos, item.size) || pos >= line.size() || line[pos] != '@') {
            // The item still ends where it ends: its size is just not a number.
            const size_t at = line.find('@', item.begin);
            // An '@' beyond this item's ')' belongs to a later item and can't rescue this one.
            if (!keep_bad_sizes || at == std::string_view::npos || at > close)
                return junk(line, item.begin);
            item.size_ok = false;
            item.size = 0;
            pos = at;
        }
        if (pos >= line.size() || line[pos] != '@')
            return junk(line, item.begin);
        item.at = pos++;
        if (!parse_hex(line, pos, item.offset) || pos >= line.size() || line[pos] != '(')
            return junk(line, item.begin);
        pos++;

        // Only digits, '@' and '(' can stand between the size and pos, so close is never before
        // pos and the length can't wrap; "()" gives an empty name.
        std::string_view name = line.substr(pos, close - pos);
        // One flag at most is removed: "boot:bootable" gives "boot", but "a:grow:bootable" keeps
        // "a:grow" as its name.
        if (ends_with(name, ":bootable")) {
            item.bootable = true;
            name.remove_suffix(strlen(":bootable"));
        } else if (ends_with(name, ":grow")) {
            name.remove_suffix(strlen(":grow"));
        }
        // The name becomes part of an image path.
        if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) {
            printf("** Fail: invalid part name %.*s **\n", static_cast<int>(name.size()), name.data());
            return -EINVAL;
        }
        // parse_hex has bounded offset, so the subtraction can't go below zero.
        if (item.size > MTDPARTS_SECTORS_MAX - item.offset)
            return junk(line, item.begin);
        if (out->count >= MAP_PARTS_MAX) {
            printf("** Fail: more than %d partitions **\n", MAP_PARTS_MAX);
            return -E2BIG;
        }
        item.name_begin = pos;
        item.name_len = name.size();
        item.end = close + 1;
        out->items[out->count++] = item;
        out->list_end = item.end;

        pos = close + 1;
        // After a comma the loop looks for another ')', so a trailing comma ends the list without
        // an error.
        if (pos < line.size() && line[pos] == ',') {
            pos++;
            continue;
        }
        if (pos >= line.size() || isspace(static_cast<unsigned char>(line[pos])))
            return out->count;
        return junk(line, pos);
    }
}
