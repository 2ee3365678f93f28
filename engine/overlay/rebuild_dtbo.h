// Device-tree overlays that hand the installed kernel extra command-line
// arguments (property bootargs_ext of the chosen node), and the rebuild of
// the overlay image "dtbo.img" from them with dtc and mkdtimg.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>

// Composes the argument text and writes the overlay source at path. False
// when the file cannot be written, or when a text would not stay a plain
// string inside the source (double quote, backslash, control character);
// nothing is written then.
bool generate_core_dts(const QString &rootDev, const QString &dataDev, const QString &path, const QString &rootFlags,
                       const QString &console, const QMap<QString, QString> &userArgsMap,
                       const QStringList &userArgsList, bool noData);

// Appends the reboot-mode node to an existing source; false when it cannot.
bool append_reboot_mode(const QString &path);

// Per-SoC generators: write dto-mmc0.dts, dto-mmc1.dts (and dto-ufs.dts on
// RK3576) into dir. An empty device keeps each source's default. True only
// when every source and every reboot-mode node was written.
bool gen_core_dts_rk3328(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData);
bool gen_main_dts_rk3328(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData);
bool gen_core_dts_rk3399(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData);
bool gen_main_dts_rk3399(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData);
bool gen_core_dts_rk3576(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData);
bool gen_core_dts_rk35xx(const QString &dir, const QString &rootDev, const QString &dataDev,
                         const QMap<QString, QString> &userArgsMap, const QStringList &userArgsList, bool noData);

// Builds the overlay image for the SoC and copies it over outputPath. The
// working directory is gone afterwards, whatever the result.
//  0  built and copied
// -1  dtc not on PATH            -2  mkdtimg not on PATH
// -3  no working directory       -4  SoC without a generator
// -5  the generator failed       -6  the build script cannot be created
// -7  compiling or packing failed
// -8  outputPath does not hold the new image afterwards
int32_t build_dtbo_img(const QString &soc, const QString &outputPath, bool mainline, const QString &rootDev,
                       const QString &dataDev, const QMap<QString, QString> &userArgsMap,
                       const QStringList &userArgsList, bool noData);
