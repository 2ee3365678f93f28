// How the status bar of the OS-selection screen lays its fields out for a
// panel size: the onboard flash, the memory and the address in one row of
// three columns, or in two rows where they do not fit one whole, and the
// version line above the bar. Plain texts and sizes: no widget.
#pragma once

#include "screens/textfit.h"

#include <QFont>
#include <QList>
#include <QString>

struct StatusBarFields {
    QString flashKind; // "eMMC Flash", "UFS Device"
    QString flashModel;
    QString flashSize; // as size_human gives it
    QString memory;    // used and total, without the "Mem: " before it
    QString address;   // the address shown, without the "IP: " before it
    QString version;   // the program's version
};

// The bar's height at the size: one row, or two where its fields do not
// fit one row whole.
int statusBarHeight(const StatusBarFields &fields, int width, int height);

// The bar's three fields (flash, memory, address), then the version line
// above the bar, each as drawn in a panel of the size; the version in
// versionFont's family.
QList<DrawnText> layOutStatusBar(const StatusBarFields &fields, const QFont &versionFont, int width, int height);
