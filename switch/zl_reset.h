// The switch-reset event: a warning on the console.
#pragma once

// Binds the handler of EVT_SWITCH_RESET. Returns 0.
int zarlinkResetInit(void);
