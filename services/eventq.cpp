#include "services/eventq.h"

#include <cstdint>

#include "board/armirq.h"
#include "board/seam.h"

namespace {

eventqHandler_t* handlers[EVENTQ_MAX_IDS] = {};
// Pending posts per id. Changed only with IRQ disabled, so an interrupt
// routine's post cannot interleave with the main loop's.
std::uint32_t normalCount[EVENTQ_MAX_IDS] = {};
std::uint32_t urgentCount[EVENTQ_MAX_IDS] = {};
// Where the next round-robin search starts.
int nextNormal = 0;
int nextUrgent = 0;

bool validId(int id) { return id >= 0 && id < EVENTQ_MAX_IDS; }

void post(std::uint32_t* counts, int id) {
    if (!validId(id)) return;
    unsigned int oldCpsr = disableIRQ();
    counts[id] = counts[id] + 1;
    restoreIRQ(oldCpsr);
}

// Takes one event from counts, searching from *pNext; returns its id or -1.
// Call with IRQ disabled.
int takeFrom(std::uint32_t* counts, int* pNext) {
    for (int n = 0; n < EVENTQ_MAX_IDS; ++n) {
        int id = (*pNext + n) % EVENTQ_MAX_IDS;
        if (counts[id] != 0) {
            counts[id] = counts[id] - 1;
            *pNext = (id + 1) % EVENTQ_MAX_IDS;
            return id;
        }
    }
    return -1;
}

int takeNext() {
    int id = takeFrom(urgentCount, &nextUrgent);
    if (id < 0) id = takeFrom(normalCount, &nextNormal);
    return id;
}

}  // namespace

// One aligned word written, and no interrupt routine reads the table: no
// guard needed.
void eventqRegisterHandler(int id, eventqHandler_t* handler) {
    if (validId(id)) handlers[id] = handler;
}

bool eventqHandlerBound(int id) { return validId(id) && handlers[id] != nullptr; }

void eventqPut(int id) { post(normalCount, id); }

void eventqUrgentPut(int id) { post(urgentCount, id); }

// Nothing to set up: the tables are static, and events posted or handlers
// bound before this call must survive it.
int eventqInit(void) { return 0; }

void eventqRun(void) {
    for (;;) {
        unsigned int oldCpsr = disableIRQ();
        int id = takeNext();
        if (id < 0) {
            // Sleep with IRQ still disabled: an interrupt between the check
            // and the sleep would otherwise be missed until the next one.
            // The core wakes on the pending source; restoring IRQ takes it.
            cpu::idleWait();
            restoreIRQ(oldCpsr);
            continue;
        }
        eventqHandler_t* handler = handlers[id];
        restoreIRQ(oldCpsr);
        // An id without a handler has been counted and is dropped here.
        if (handler != nullptr) handler();
    }
}
