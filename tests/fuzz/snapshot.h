// A booted board in a snapshot: every input of a fuzz target starts from the
// same state, without booting again, so a finding replays from its file.
//
// The state of a run lives in three places, and the snapshot covers each:
//   - the firmware's variables: the linker gathers the data and bss of the
//     firmware's objects into one section (fwstate.ld);
//   - the virtual board's objects: every C++ allocation made while an
//     ArenaScope is open comes from one arena whose bookkeeping lives inside
//     it, so copying the arena back restores the objects and the allocator
//     together, at the same addresses (pointers and callbacks stay valid);
//   - the firmware's stack (an arena block): its live top, and the
//     sanitizer's shadow of it (the redzones of the frames that wait there).
#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace fuzz {

// While one is open (on this thread), operator new allocates in the arena.
class ArenaScope {
public:
    ArenaScope();
    ~ArenaScope();
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;

private:
    bool outer_;
};

// The firmware's variables: its data and its bss, [first, second) each.
std::array<std::pair<char*, char*>, 2> firmwareVariables();

// Saves the firmware's variables, the arena and the stack shadow as they
// are now (the board idle, no board object borrowed outside the arena).
void takeSnapshot();
// Puts them back: the state of takeSnapshot, byte for byte. Objects made
// in the arena since are gone; nothing outside may still point at them.
void restoreSnapshot();
// Bytes a restore copies.
std::size_t snapshotBytes();

}  // namespace fuzz
