/*
 * Both pointers stay null until start-up creates the objects.
 */
#include "shell/globals.h"

ConsoldIrozovo *gConsoldIrozovo = nullptr;
IMFrame *gIM = nullptr;
