// placeholder until the port manager lands
#include "services/portmgr.h"
int portmgrInit(void) { return 0; }
int portmgrPortEventNotify(int, int) { return 0; }
