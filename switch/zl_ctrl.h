// Control buffers 1 and 2 in one module: the combined form of zl_ctrl1 and
// zl_ctrl2 (build option VELMOR_ZL_CTRL_COMBINED), with the same operations.
// It decodes interrupt frames into a shorter line, leaves the heartbeat to
// itself, adds "ctl1show" and "ctl1get", and does not handle statistics
// frames: its zarlinkCtrl2Init binds nothing.
#pragma once

#include "switch/zl_ctrl1.h"
#include "switch/zl_ctrl2.h"
