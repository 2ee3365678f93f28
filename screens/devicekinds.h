// What the screens call a kind of target device, by its type code: the
// short word of the device buttons and of a device's identity, the longer
// word of the installation summary, and the button's icon. The words differ
// by design; they live here together, so that a new kind is named once.
#pragma once

#include <QString>

struct DeviceKindTexts {
    QString buttonWord;
    QString summaryWord;
    QString icon;
};

// The texts of the type code; a code of no kind gives "UNKNOW" and the
// onboard flash's icon.
const DeviceKindTexts &deviceKindTexts(int type);
