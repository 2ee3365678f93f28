// Which files of a medium the image scan lists as images of their own: the
// one rule for the scan itself and for whatever must be found by it again
// (a backup is written only under a name that the scan will list).
#pragma once

#include <QByteArray>
#include <QString>

// Folders visited: the medium's own (level 0) and those below it down to
// level kImageScanLevels - 1.
constexpr int kImageScanLevels = 3;

// A medium that holds a system's root folders (bin, dev, usr, root, home)
// is not scanned at all.
bool imageScanSkipsMedium(const QString &dir);

// An entry the scan never visits: a hidden name (a leading dot).
bool isHiddenScanName(const QByteArray &name);
// A name that does not survive decoding in the file system's encoding:
// the scan cannot open it again by the name it lists.
bool isUndecodableScanName(const QByteArray &name);

// A file name the scan takes for a single image in a folder; hasLayout:
// the folder holds a layout file (then ".img" files belong to the set).
bool isSingleImageName(const QString &name, bool hasLayout);

class OSConfig;

// The scan lists a set or an image that it found when it is valid and fits
// the running board.
bool imageScanOffers(OSConfig &found);

// Why the scan would not list a raw image file (".raw") named fileName in
// folder dir, when the scan of the medium starts at mediumDir; both
// folders as the scan reaches them (dir the medium's or below it, links
// resolved). Empty when it would. The file need not exist yet: the
// scan's own record of it is asked, beside what the folder holds (a
// settings file for another board, an idbloader whose path is too long).
QString rawImageScanRefusal(const QString &mediumDir, const QString &dir, const QString &fileName);
