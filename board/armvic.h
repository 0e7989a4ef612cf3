// Vectored interrupt controller: 16 vectored slots, a default routine that
// counts interrupts nobody claims, single-source enable and disable.
//
// Routines placed in the VIC are complete IRQ handlers (VELMOR_IRQ_HANDLER):
// they write 0 to VICVectAddr before they return.
#pragma once

typedef void armNestedIsr_t(void);

// All return 0 when done, -1 when an argument is out of range (nothing is
// then written). vecSlot 0-15, vecNum (source number) 0-21.
int armvicInit(void);
// Registers "vicstat"; call once the command registry is ready.
int armvicInit2(void);
// Binds isr and source vecNum to vecSlot; does not enable the source.
int armvicIntConnect(int vecSlot, int vecNum, armNestedIsr_t* isr);
// Frees the slot (its address register gets the default routine); does
// not disable the source.
int armvicIntDisconnect(int vecSlot);
int armvicIntPrioLevelSet(int vecSlot, int priorityLevel);
int armvicIntEnable(int vecNum);
int armvicIntDisable(int vecNum);
// Software interrupts are not supported: these always return -1.
int armvicSoftIntAssert(int vecNum);
int armvicSoftIntNegate(int vecNum);
int armvicSoftIntNegateAll(void);

int vicstatHandler(int argc, char** argv, int flags);
