// Texts from media and users (set names, file names, titles) on the two
// character screens, the text console and the USB panel. A control
// character there would end a line or start a terminal sequence, so it is
// shown as "?"; the touch screen shows the text as it is.
#pragma once

#include <QString>

// C0 controls, DEL and C1 controls each become "?"; the length stays.
QString terminalText(const QString &text);
