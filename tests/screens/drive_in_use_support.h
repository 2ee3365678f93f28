// A USB drive on the simulated board whose second partition something
// other than the program uses (a mount elsewhere, a swap area, a loop
// device made through a node that is gone, mounted) while the
// program starts: the fixture of the tests that a format refuses such a
// drive and writes nothing.
#pragma once

#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <QStringList>

#include <ostream>
#include <string>

namespace boardtest
{

// What else uses the USB drive's second partition while its format is asked for.
struct OtherUse {
    const char *name;
    const char *lay;     // makes the use, inside the board
    const char *refusal; // what the format says
    const char *check;   // prints the use as it stands
};

extern const OtherUse kOtherUses[3];

// Its name in the test's name and messages.
inline void PrintTo(const OtherUse &use, std::ostream *os)
{
    *os << use.name;
}

// A board whose program, with the card mounted as at a real start, waits
// until releaseHeldProgram(): the drive can be laid out before the program
// first looks at it. The launcher is kept in launcher.
testsupport::SimBoardOptions heldProgram(const testsupport::TempDir &launcher);
int releaseHeldProgram(const testsupport::SimBoard &board);

class DriveInUse
{
public:
    explicit DriveInUse(const OtherUse &use) : use(use) {}
    // The swap is the machine's, not the board's: off again before the
    // board lets go of its loop device, so this goes before the board.
    ~DriveInUse();
    DriveInUse(const DriveInUse &) = delete;
    DriveInUse &operator=(const DriveInUse &) = delete;

    // Shrinks the drive's first partition, lays a second one behind it and
    // puts that to the use; notes the drive and the use as they are then.
    void lay(const testsupport::SimBoard &board);
    // Once the format was refused: the drive's table byte for byte and its
    // first file system as before, the use as it was.
    void expectUntouched(const testsupport::SimBoard &board) const;
    // The console's format screen of the USB drive, saying the refusal.
    bool refusedOn(const QStringList &screen) const;

    const OtherUse &use;

private:
    std::string swapPart; // the outer name of the second partition
    std::string check;
    std::string before;
    std::string inUse;
};

} // namespace boardtest
