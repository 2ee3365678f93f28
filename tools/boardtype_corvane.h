// The compact board table of the companion programs and the identification
// of the running board from the kernel's board information. Fixed buffers
// only: the programs are small static binaries that allocate nothing here.
#pragma once

#include <stdint.h>

struct BoardRecord {
    char hardware[256]; // family as reported, blanks removed; case-insensitive prefix
    int32_t revision;   // -1 matches any revision
    int32_t boardId;
    char name[255];
    char allwinnerBoardId[257]; // "n(0)" or empty
    int32_t ethernetPortCount;
    char dtsFile[256];
};

extern const BoardRecord gAllBoardHardwareInfo[];
extern const int gAllBoardHardwareInfoCount;

// The matching row's boardId with *out set (when out is not null), or -1
// when the board cannot be read or matches no row (*out is left alone).
int getBoardType(const BoardRecord **out);

// Fills the two buffers with the first "Hardware" and "Revision" values.
// Returns how many were found, or -1 when no source file opens.
int getFieldValueInCpuInfo(char *hardware, int hardwareLen, char *revision, int revisionLen);

// Copies the Allwinner board id; 0 when found, -1 otherwise.
int getAllwinnerBoardID(char *id, int idLen);

// Directory under which the kernel files above are looked up; nullptr or ""
// means the real root. Only tests set it.
void boardtype_set_root(const char *root);
