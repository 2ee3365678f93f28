/*
 * Builds an overlay image that carries extra kernel arguments in the bootargs_ext property and
 * puts it at the output path. A table chosen by SoC says which boot media get a source; each
 * source is written into a fresh working directory, and a generated shell script there runs dtc
 * and mkdtimg over them. The script's exit status is ignored: its marker file and byte comparisons
 * of the images decide. Sources must exist before the script runs, and the output is exchanged
 * only after the copy has been compared. The tables are constant, so calls share no changing
 * state; the gen_ functions write the sources alone.
 */
#include "engine/overlay/rebuild_dtbo.h"

#include "board/file_util.h"
#include "board/log2file.h"
#include "board/seams.h"
#include "board/util.h"
#include "board/globals.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Defaults of one boot medium. A root or data device from the caller replaces the one here, but
// rootFlags stays: with root /dev/sda1 the mmc0 source still gets rootflags=discard.
struct SourceDefaults {
    const char *tag; // the source is dto-<tag>.dts, its blob temp-<tag>.dtbo
    const char *root;
    const char *data;
    const char *rootFlags;
};

const SourceDefaults kEmmc = {"mmc0", "/dev/mmcblk2p8", "/dev/mmcblk2p9", "discard"};
// Empty flags leave the rootflags argument out altogether.
const SourceDefaults kSdCard = {"mmc1", "/dev/mmcblk0p8", "/dev/mmcblk0p9", ""};
// RK3399 kernels number the SD card mmcblk1.
const SourceDefaults kSdCardRk3399 = {"mmc1", "/dev/mmcblk1p8", "/dev/mmcblk1p9", ""};
const SourceDefaults kUfs = {"ufs", "/dev/sda8", "/dev/sda9", "discard"};

// The order of sources is also the order of the blobs in the image. An empty console becomes
// "consoleblank=0" in generate_core_dts. A table with rebootMode must list both mmc0 and mmc1,
// because run_generator extends exactly these two files and never creates them.
struct Generator {
    std::vector<SourceDefaults> sources;
    const char *console;
    bool rebootMode;
};

// plan_overlay_rebuild searches the set's image for "console=ttyFIQ0" to choose between the Core
// and Main tables of RK3328 and RK3399. Changing this text therefore changes which table a later
// rebuild of the same image picks.
const char *const kFiqConsole = "console=ttyFIQ0 consoleblank=0";

const Generator kCoreRk3328 = {{kEmmc, kSdCard}, kFiqConsole, false};
const Generator kMainRk3328 = {
    {kEmmc, kSdCard}, "console=ttyS2,1500000 earlycon=uart8250,mmio32,0xff130000 consoleblank=0", false};
const Generator kCoreRk3399 = {{kEmmc, kSdCardRk3399}, kFiqConsole, false};
const Generator kMainRk3399 = {
    {kEmmc, kSdCardRk3399}, "console=ttyS2,1500000 earlycon=uart8250,mmio32,0xff1a0000 consoleblank=0", true};
const Generator kCoreRk3576 = {{kEmmc, kSdCard, kUfs}, "", false};
const Generator kCoreRk35xx = {{kEmmc, kSdCard}, "", true};

// Both values go in with a single arg() call, so a "%1" inside the directory name is not taken for
// a place marker.
QString source_path(const QString &dir, const char *tag)
{
    return QStringLiteral("%1/%2").arg(dir, QStringLiteral("dto-%1.dts").arg(QLatin1String(tag)));
}

// Writes all bytes to a file opened with the extra flags; false on any failure.
bool write_file(const QString &path, const QByteArray &bytes, int flags, mode_t mode)
{
    // O_NOFOLLOW makes a symbolic link at the path a failure instead of writing to its target. The
    // mode has an effect only when the flags include O_CREAT.
    int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | flags, mode);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, bytes.constData(), static_cast<size_t>(bytes.size())) == 0;
    // close stands first in the condition so that the descriptor is released after a failed write
    // too. An error reported only on closing counts as a failed write.
    return close(fd) == 0 && written;
}

// A text that goes between the double quotes of a source property must not
// end the string, start an escape or break the line: any of those would let
// an image set's arguments rewrite the device tree.
bool fits_dts_string(const QString &text)
{
    // Tab and newline fall under the 0x20 limit and are refused; an empty text and characters
    // beyond ASCII pass.
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\' || u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

// The refused text as it may stand in one log line.
QByteArray printable(const QString &text)
{
    QByteArray out;
    for (char ch : text.toLocal8Bit()) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // escaped as control characters. A newline comes out as \x0a, the padding supplying the
        // leading zero.
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f)
            out += QByteArrayLiteral("\\x") + QByteArray::number(b, 16).rightJustified(2, '0');
        else
            out += ch;
    }
    return out;
}

// True means refuse, the opposite sense of fits_dts_string. The first bad text is logged and ends
// the check.
bool refuse_unsafe(const QString &rootDev, const QString &dataDev, const QString &rootFlags, const QString &console,
                   const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList)
{
    // Everything that can end up in the property is collected, the keys of the user's arguments
    // included, since merged_args writes them out as well. A new argument source has to be added
    // here too.
    QStringList texts{rootDev, dataDev, rootFlags, console};
    for (auto it = userArgsMap.cbegin(); it != userArgsMap.cend(); ++it)
        texts << it.key() << it.value();
    texts << userArgsList;
    for (const QString &text : texts) {
        if (!fits_dts_string(text)) {
            log2file("dtbo: Refused kernel argument with a quote, backslash or control character: %s\n",
                     printable(text).constData());
            return true;
        }
    }
    return false;
}

// Puts the blank before each token except the first, so the line has none at either end. The group
// name serves the debug log only.
void append_token(QString &text, const QString &token, const char *group)
{
    if (!text.isEmpty())
        text += QLatin1Char(' ');
    text += token;
    if (debugMode())
        log2file("%s to str: %s\n", group, token.toLocal8Bit().constData());
}

// The fixed form, which always names a data device. With the mmc0 defaults and no console it gives
// "root=/dev/mmcblk2p8 rw rootfstype=ext4 rootflags=discard data=/dev/mmcblk2p9 consoleblank=0",
// followed by the cgroup arguments.
QString simple_args(const QString &rootDev, const QString &dataDev, const QString &rootFlags, const QString &console)
{
    QString text = QStringLiteral("root=") + rootDev + QStringLiteral(" rw ");
    text += rootFlags.isEmpty() ? QStringLiteral("rootfstype=ext4")
                                : QStringLiteral("rootfstype=ext4 rootflags=") + rootFlags;
    text += QStringLiteral(" data=") + dataDev + QLatin1Char(' ') + console;
    text += QStringLiteral(" cgroup_enable=cpuset cgroup_memory=1 cgroup_enable=memory");
    return text;
}

// Collects the defaults, strikes out what the user's arguments replace, then joins four groups:
// default pairs in key order, default words, user pairs, user words. With rootfstype=auto from the
// user, the default rootfstype=ext4 disappears and the user's pair follows after the default
// words.
QString merged_args(const QString &rootDev, const QString &dataDev, const QString &rootFlags, const QString &console,
                    const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData)
{
    // Ordered by key like the caller's QMap (16-bit code values); one key may
    // hold several values, kept in the order they were given.
    std::map<QString, QStringList> defArgsMap;
    QStringList defArgsList;

    defArgsMap[QStringLiteral("root")] = {rootDev};
    defArgsMap[QStringLiteral("rootfstype")] = {QStringLiteral("ext4")};
    if (!rootFlags.isEmpty())
        defArgsMap[QStringLiteral("rootflags")] = {rootFlags};
    if (!noData && !dataDev.isEmpty())
        defArgsMap[QStringLiteral("data")] = {dataDev};
    for (const QString &token : console.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Only the first "=" separates key and value; the rest belongs to the value. Assigning to
        // the map means that a key repeated in the console text keeps its last value only.
        const qsizetype eq = token.indexOf(QLatin1Char('='));
        if (eq < 0)
            defArgsList << token;
        else
            defArgsMap[token.left(eq)] = {token.mid(eq + 1)};
    }
    // Two values under one key are written as two arguments, cgroup_enable=cpuset and
    // cgroup_enable=memory. A cgroup_enable from the user removes both.
    defArgsMap[QStringLiteral("cgroup_enable")] = {QStringLiteral("cpuset"), QStringLiteral("memory")};
    defArgsMap[QStringLiteral("cgroup_memory")] = {QStringLiteral("1")};
    defArgsList << QStringLiteral("rw");

    // ro and rw exclude each other, so either word from the user takes away the default rw. The
    // user's own word is added at the end.
    const QString ro = QStringLiteral("ro"), rw = QStringLiteral("rw");
    for (const QString &word : {ro, rw}) {
        if (userArgsList.contains(word)) {
            defArgsList.removeOne(ro);
            defArgsList.removeOne(rw);
        }
    }
    // These three are treated as one group: any of them among the user's words removes all three
    // from the default words, so no competing setting stays. Defaults can get such words only
    // through the console text.
    const QStringList verbosity{QStringLiteral("quiet"), QStringLiteral("debug"), QStringLiteral("loglevel")};
    for (const QString &word : verbosity) {
        if (userArgsList.contains(word)) {
            for (const QString &w : verbosity)
                defArgsList.removeOne(w);
            defArgsMap.erase(word);
        }
    }
    // The key alone decides, even when the user's value is empty. As empty values are not written
    // below, "rootflags=" in the set's arguments removes the default discard without putting
    // anything in its place.
    for (auto it = userArgsMap.cbegin(); it != userArgsMap.cend(); ++it)
        defArgsMap.erase(it.key());
    // A word given by both sides would otherwise appear twice.
    for (const QString &word : userArgsList)
        defArgsList.removeOne(word);

    // With noData the data key is held back in both groups, so a data= from the user does not
    // bring the data partition back.
    const QString dataKey = QStringLiteral("data");
    QString text;
    for (const auto &[key, values] : defArgsMap) {
        for (const QString &value : values) {
            if (!value.isEmpty() && !(noData && key == dataKey))
                append_token(text, key + QLatin1Char('=') + value, "defArgsMap");
        }
    }
    for (const QString &word : defArgsList)
        append_token(text, word, "defArgsList");
    for (auto it = userArgsMap.cbegin(); it != userArgsMap.cend(); ++it) {
        if (!it.value().isEmpty() && !(noData && it.key() == dataKey))
            append_token(text, it.key() + QLatin1Char('=') + it.value(), "userArgsMap");
    }
    for (const QString &word : userArgsList)
        append_token(text, word, "userArgsList");
    return text;
}

// Goes on after a source that failed, so that each failure gets its log line. The reboot-mode
// nodes are added only when all sources were written.
bool run_generator(const Generator &generator, const QString &dir, const QString &rootDev, const QString &dataDev,
                   const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData)
{
    bool ok = true;
    for (const SourceDefaults &src : generator.sources) {
        // A device from the caller goes into every source alike: with /dev/sda1, the mmc0 and mmc1
        // sources both name it as root.
        const QString root = rootDev.isEmpty() ? QString::fromLatin1(src.root) : rootDev;
        const QString data = dataDev.isEmpty() ? QString::fromLatin1(src.data) : dataDev;
        if (!generate_core_dts(root, data, source_path(dir, src.tag), QString::fromLatin1(src.rootFlags),
                               QString::fromLatin1(generator.console), userArgsMap, userArgsList, noData))
            ok = false;
    }
    if (!ok || !generator.rebootMode)
        return ok;
    return append_reboot_mode(source_path(dir, "mmc0")) && append_reboot_mode(source_path(dir, "mmc1"));
}

// Compares without regard to case and returns a pointer to a constant table, or null for an
// unlisted SoC. The mainline switch matters for rk3328 and rk3399 only.
const Generator *generator_for(const QString &soc, bool mainline)
{
    const QString name = soc.toLower();
    if (name == QLatin1String("rk3328"))
        return mainline ? &kMainRk3328 : &kCoreRk3328;
    if (name == QLatin1String("rk3399"))
        return mainline ? &kMainRk3399 : &kCoreRk3399;
    if (name == QLatin1String("rk3576"))
        return &kCoreRk3576;
    for (const char *other : {"rk3528", "rk3568", "rk3566", "rk3588"}) {
        if (name == QLatin1String(other))
            return &kCoreRk35xx;
    }
    return nullptr;
}

// Writes the steps as one && chain, so ok.txt appears only after every dtc call and mkdtimg have
// succeeded. For RK3328 that is dtc for mmc0, dtc for mmc1, then mkdtimg with temp-mmc0.dtbo and
// temp-mmc1.dtbo.
std::string build_script(const Generator &generator, const std::string &workDir, const std::string &copy)
{
    const std::string chain = " && \\\n";
    // The paths are quoted because they come from outside and may hold blanks. The cd runs in a
    // subshell and applies to the steps inside it.
    std::string script = "#!/bin/bash\n\n(cd " + shell_quote(workDir) + " && {\n";
    script += "    rm -f dtbo.img ok.txt\n";
    std::string blobs;
    for (const SourceDefaults &src : generator.sources) {
        // Tags enter the script unquoted, so a new one in the tables must stay a plain word
        // without shell characters.
        const std::string tag = src.tag;
        script += "    dtc -a 16 -@ -O dtb -o temp-" + tag + ".dtbo dto-" + tag + ".dts" + chain;
        blobs += " temp-" + tag + ".dtbo";
    }
    script += "    mkdtimg create dtbo.img" + blobs + chain;
    script += "    touch ok.txt\n";
    // The copy goes to a new file beside the output; the program compares it
    // and renames it over the output, so a failed copy never leaves a
    // truncated image behind, and the script needs no tool beyond cp.
    script += "    [ -f ok.txt ] && cp -f -- dtbo.img " + shell_quote(copy) + "\n";
    script += "})\n";
    return script;
}

// A new, empty file beside the output for the script's copy; empty when none
// can be made there (the script then copies over the output itself).
std::string make_copy_file(const std::string &output)
{
    // The same directory as the output means the same file system, which the later rename needs to
    // work in one step.
    std::string name = output + ".XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return std::string();
    // mkstemp creates the file for its owner alone, and the rename would pass that mode on to the
    // output.
    fchmod(fd, 0644);
    close(fd);
    return name;
}

// Follows links and accepts any file type; a link without a target counts as missing.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Regular files only, each opened without waiting on it: what lies at the
// set's image path may be anything (a FIFO would hold the run for ever).
bool same_content(const std::string &a, const std::string &b)
{
    FILE *files[2] = {nullptr, nullptr};
    int64_t sizes[2] = {0, 0};
    QByteArray bytes[2];
    bool ok = true;
    for (int i = 0; i < 2 && ok; i++) {
        ok = open_regular_file((i ? b : a).c_str(), &files[i], &sizes[i]) == 0;
        // A QFile opened on a FILE pointer does not close it by default, hence the fclose loop
        // below, which also runs when the second file could not be opened.
        QFile f;
        if (ok && f.open(files[i], QIODevice::ReadOnly))
            bytes[i] = f.readAll();
        else
            ok = false;
    }
    for (FILE *f : files)
        if (f)
            fclose(f);
    // ok must be tested too: two files that could not be read leave two empty arrays, which are
    // equal.
    return ok && bytes[0] == bytes[1];
}

} // namespace

bool generate_core_dts(const QString &rootDev, const QString &dataDev, const QString &path, const QString &rootFlags,
                       const QString &console, const QMap<QString, QString> &userArgsMap,
                       const QStringList &userArgsList, bool noData)
{
    // Checked before the file is opened, so refused arguments leave an existing source as it was.
    if (refuse_unsafe(rootDev, dataDev, rootFlags, console, userArgsMap, userArgsList))
        return false;
    const QString consoleText = console.isEmpty() ? QStringLiteral("consoleblank=0") : console;
    // noData needs the merged form even without user pairs, because simple_args always writes a
    // data device.
    const QString args = (noData || !userArgsMap.isEmpty())
                             ? merged_args(rootDev, dataDev, rootFlags, consoleText, userArgsMap, userArgsList, noData)
                             : simple_args(rootDev, dataDev, rootFlags, consoleText);

    const QByteArray text = QByteArrayLiteral("// SPDX-License-Identifier: (GPL-2.0+ OR MIT)\n"
                                              "/*\n"
                                              " * Extra kernel arguments of the installed system, written by vellix.\n"
                                              " * (no web address: see the vellix installer's README)\n"
                                              " */\n"
                                              "\n"
                                              "/dts-v1/;\n"
                                              "/plugin/;\n"
                                              "\n"
                                              "&chosen {\n"
                                              "    bootargs_ext = \"") +
                            args.toLocal8Bit() + QByteArrayLiteral("\";\n};\n");
    // O_TRUNC starts the source afresh on each run, which also drops a reboot-mode node appended
    // earlier.
    if (!write_file(path, text, O_CREAT | O_TRUNC, 0644)) {
        log2file("dtbo: Cannot open file for writing: %s\n", path.toLatin1().constData());
        return false;
    }
    if (debugMode())
        log2file("bootargs in dtbo.img: %s\n", args.toLocal8Bit().constData());
    return true;
}

// Adds to the end of a source that generate_core_dts has just written. Each call appends another
// copy of the node, so it belongs once after each fresh write.
bool append_reboot_mode(const QString &path)
{
    static const QByteArray node = QByteArrayLiteral("\n"
                                                     "&reboot_mode {\n"
                                                     "    mode-bootloader = <0x5242C309>;\n"
                                                     "    mode-charge = <0x5242C30B>;\n"
                                                     "    mode-fastboot = <0x5242C303>;\n"
                                                     "    mode-loader = <0x5242C301>;\n"
                                                     "    mode-normal = <0x5242C300>;\n"
                                                     "    mode-recovery = <0x5242C303>;\n"
                                                     "};\n");
    // Never created: a reboot-mode node alone is not a source.
    if (!write_file(path, node, O_APPEND, 0)) {
        log2file("dtbo: Cannot open file for writing: %s\n", path.toLatin1().constData());
        return false;
    }
    return true;
}

// Writes dto-mmc0.dts and dto-mmc1.dts into dir, which must already exist; nothing is compiled.
// Empty device names select the table's defaults.
bool gen_core_dts_rk3328(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData)
{
    return run_generator(kCoreRk3328, dir, rootDev, dataDev, userArgsMap, userArgsList, noData);
}

bool gen_main_dts_rk3328(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData)
{
    return run_generator(kMainRk3328, dir, rootDev, dataDev, userArgsMap, userArgsList, noData);
}

bool gen_core_dts_rk3399(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData)
{
    return run_generator(kCoreRk3399, dir, rootDev, dataDev, userArgsMap, userArgsList, noData);
}

// Besides the two sources, this table asks for the reboot-mode node in both of them.
bool gen_main_dts_rk3399(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData)
{
    return run_generator(kMainRk3399, dir, rootDev, dataDev, userArgsMap, userArgsList, noData);
}

// Writes a third source, dto-ufs.dts, whose default devices are /dev/sda8 and /dev/sda9.
bool gen_core_dts_rk3576(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData)
{
    return run_generator(kCoreRk3576, dir, rootDev, dataDev, userArgsMap, userArgsList, noData);
}

// Shared by rk3528, rk3566, rk3568 and rk3588; both sources get the reboot-mode node.
bool gen_core_dts_rk35xx(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData)
{
    return run_generator(kCoreRk35xx, dir, rootDev, dataDev, userArgsMap, userArgsList, noData);
}

// Each negative result names the stage that failed, from -1 for a missing dtc to -8 for an output
// that is absent or not the new image. The tools are looked for first, so -1 and -2 return before
// anything has been created.
int32_t build_dtbo_img(const QString &soc, const QString &outputPath, bool mainline, const QString &rootDev,
                       const QString &dataDev, const QMap<QString, QString> &userArgsMap,
                       const QStringList &userArgsList, bool noData)
{
    if (!Util::hasCommandFound(QStringLiteral("dtc"))) {
        log2file("dtbo: Command not found: dtc\n");
        return -1;
    }
    if (!Util::hasCommandFound(QStringLiteral("mkdtimg"))) {
        log2file("dtbo: Command not found: mkdtimg\n");
        return -2;
    }

    const std::string pattern = seam_scratch_dir() + "/dtbo.XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a changeable buffer with its
    // own terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        log2file("dtbo: Failed to mkdtemp: %s\n", pattern.c_str());
        return -3;
    }
    const std::string workDir = buf.data();
    // The working folder goes on every way out, a failed build's too: each
    // build makes a new one, so nothing else would ever remove it.
    struct RemoveWorkDir {
        // A reference is enough: workDir is declared earlier and so is destroyed after this guard.
        const std::string &dir;
        ~RemoveWorkDir()
        {
            if (remove_directory(dir.c_str()) != 0)
                log2file("dtbo: Failed to remove tmpdir: %s\n", dir.c_str());
        }
    } removeWorkDir{workDir};

    const Generator *generator = generator_for(soc, mainline);
    if (!generator) {
        log2file("dtbo: Does not support CPU: %s\n", soc.toLatin1().constData());
        return -4;
    }
    if (!run_generator(*generator, QFile::decodeName(workDir.c_str()), rootDev, dataDev, userArgsMap, userArgsList,
                       noData)) {
        log2file("dtbo: Failed to gen_core_dts\n");
        return -5;
    }

    const std::string okFile = workDir + "/ok.txt";
    const std::string scriptPath = workDir + "/rebuild-dtbo.sh";
    const std::string output = QFile::encodeName(outputPath).toStdString();
    // The marker is the script's only sign of success and must not exist before the run.
    unlink(okFile.c_str());
    const std::string copy = make_copy_file(output);
    // Until the rename, every exit has to call this, or the temporary file stays beside the
    // output. An empty name means that none was made.
    const auto dropCopy = [&] {
        if (!copy.empty())
            unlink(copy.c_str());
    };
    // A fresh file in the private directory: nothing else can have put a
    // script, or a link to one, in its place.
    if (!write_file(QFile::decodeName(scriptPath.c_str()),
                    QByteArray::fromStdString(build_script(*generator, workDir, copy.empty() ? output : copy)),
                    O_CREAT | O_EXCL, 0700)) {
        log2file("dtbo: Failed to create temp script.\n");
        dropCopy();
        return -6;
    }

    const std::string command = "chmod 755 " + shell_quote(scriptPath) + "; " + shell_quote(scriptPath) + ";";
    const char *const argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    seam_run(argv); // judged by the files it leaves, not by its status

    // Covers dtc and mkdtimg only. The script copies after setting the marker, so a failed cp
    // shows up in the comparisons below instead.
    if (!exists(okFile)) {
        log2file("dtbo: Failed to gen dtbo.img, unknow reason.\n");
        dropCopy();
        return -7;
    }
    // Only a complete copy replaces the output, in one step.
    if (!copy.empty()) {
        // The rename is tried only after the contents matched. If either fails, the copy is
        // dropped and the old output stays, and the last comparison then reports -8 unless that
        // output already holds the same bytes.
        if (!same_content(workDir + "/dtbo.img", copy) || rename(copy.c_str(), output.c_str()) != 0)
            dropCopy();
    }
    if (!exists(output)) {
        log2file("dtbo: Failed to gen dtbo.img, unknow reason.\n");
        return -8;
    }
    // An output that existed before proves nothing by existing: it must hold
    // the image just built.
    if (!same_content(workDir + "/dtbo.img", output)) {
        log2file("dtbo: Failed to copy dtbo.img to %s\n", output.c_str());
        return -8;
    }

    return 0;
}
