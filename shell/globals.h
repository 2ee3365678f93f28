// The Qt layer's own process-wide objects: the console bridge and the input
// method. Created by start-up and owned by it; declared here without their
// classes. The values every layer reads are in board/globals.h.
#pragma once

class ConsoldIrozovo;
class IMFrame;
extern ConsoldIrozovo *gConsoldIrozovo;
extern IMFrame *gIM;
