// The installation's rebuild of an image set's overlay image "dtbo.img":
// whether it is needed for the chosen devices, the set's extra kernel
// arguments and the overlay switch, and the arguments it gets.
#pragma once

#include "board/targetdevice.h"
#include "catalogue/osconfig.h"

#include <QMap>
#include <QString>
#include <QStringList>

// What the rebuild hands build_dtbo_img, in its argument order.
struct overlay_plan {
    bool rebuild = false; // false: the set keeps its dtbo.img as it is
    QString soc;          // the running board's SoC, upper case
    QString output;       // the set's own dtbo.img
    bool mainline = false;
    QString rootDev; // empty: the overlay sources keep their defaults
    QString dataDev;
    QMap<QString, QString> userArgsMap;
    QStringList userArgsList;
    bool noData = false;
};

// Works the plan out from the set directory, the devices, the overlay switch,
// the running board and kernel. Reads files only; changes nothing.
overlay_plan plan_overlay_rebuild(const OSConfig &set, const TargetDevice &boot, const TargetDevice &system,
                                  bool overlayfsDisabled);

// Keeps the image the set came with once, as dtbo.img.bak beside it. 0 when
// the backup exists afterwards; -1 (logged) when no complete copy could be
// made, and then nothing is left at the backup's name.
int backup_overlay_image(const QString &setDir);

// The whole step: plan, backup, build. 0 when nothing had to be done or the
// image was rebuilt; -1 with the message for the user in *error otherwise.
// The set's dtbo.img is replaced only after its backup is complete.
int rebuild_overlay_for_install(const OSConfig &set, const TargetDevice &boot, const TargetDevice &system,
                                bool overlayfsDisabled, QString *error);
