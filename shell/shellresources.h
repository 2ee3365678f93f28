// The pictures, style sheets and scripts that the keyboard, the script
// dialog and the restore wrapper read from the compiled-in resources.
#pragma once

// Registers them. The resource objects live in a static library, where the
// linker keeps only what some code refers to; this call is that reference.
void initShellResources();
