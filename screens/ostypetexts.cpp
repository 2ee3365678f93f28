/*
 * Holds the fixed table of install texts and hands out a pointer to the row of a given OS type.
 */
#include "screens/ostypetexts.h"

namespace
{
// The OS type is the index, so the order of the rows is fixed: a row put in between would rename
// every type after it. The second text is kept to the panel's 20 characters, which is why some
// names are cut with "*": "Ready to HalverinCore" would take 21, "Ready to Hal*rinCore" takes 20.
const OSTypeTexts kTexts[] = {
    {"Ready to Go with Android", "Ready to Android", "Installing Android ...", "Setup Android", "Installing Android"},
    {"Ready to Go with Ubuntu", "Ready to Ubuntu", "Installing Ubuntu ...", "Setup Ubuntu", "Installing Ubuntu"},
    {"Ready to Go with HalverinCore", "Ready to Hal*rinCore", "Installing HalverinCore ...", "Setup HalverinCore",
     "Installing HalverinCore"},
    {"Ready to Go with HalverinDesktop", "Ready to Hal*Desktop", "Installing HalverinDesktop ...",
     "Setup HalverinDesktop", "Installing HalverinDesktop"},
    {"Ready to Go with Lubuntu", "Ready to Lubuntu", "Installing Lubuntu ...", "Setup Lubuntu", "Installing Lubuntu"},
    {"Ready to Go with OpenWrt", "Ready to OpenWrt", "Installing OpenWrt ...", "Setup OpenWrt", "Installing OpenWrt"},
    {"Ready to Go with HalverinWrt", "Ready to HalverinWrt", "Installing HalverinWrt ...", "Setup HalverinWrt",
     "Installing HalverinWrt"},
    {"Ready to Go with Debian", "Ready to Debian", "Installing Debian ...", "Setup Debian", "Installing Debian"},
    {"Ready to Go with OpenMediaVault", "", "Installing OpenMediaVault ...", "Setup OpenMediaVault",
     "Installing OpenMediaVault"},
    {"Ready to Go with Proxmox VE", "", "Installing Proxmox VE ...", "Setup Proxmox VE", "Installing Proxmox VE"},
    {"Ready to Go with OpenHarmony", "Ready to OpenHarmony", "Installing OpenHarmony ...", "Setup OpenHarmony",
     "Installing OpenHarmony"},
    {"Ready to Go with ROCKNIX", "", "Installing ROCKNIX ...", "Setup ROCKNIX", "Installing ROCKNIX"},
    {"Ready to Go with Alpine Linux", "", "Installing Alpine Linux ...", "Setup Alpine Linux",
     "Installing Alpine Linux"},
    {"Ready to Go with Buildroot", "", "Installing Buildroot ...", "Setup Buildroot", "Installing Buildroot"},
    {"Ready to Go with Linux", "Ready to Linux", "Installing Linux ...", "Setup Linux", "Installing Linux"},
    {"Ready to Write RAW Image", "Ready to restore", "Writing RAW Image ...", "Writing RAW Image", "Writing RAW Image"},
};
} // namespace

// The pointer leads into the static table, so it stays valid and must not be freed. Callers have
// to test it for null before they read a text.
const OSTypeTexts *osTypeTexts(int osType)
{
    // The bound 15 is the last of the 16 rows and is written out by hand: a row added at the end
    // stays out of reach until it is raised.
    return osType >= 0 && osType <= 15 ? &kTexts[osType] : nullptr;
}
