// Types shared by every module.
#pragma once

// An int: false is 0, true is 1. Several callers test for exactly 1, so
// keep it an int rather than bool (C++'s true and false convert to 1 and 0).
typedef int boolean;
