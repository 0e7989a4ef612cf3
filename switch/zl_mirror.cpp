/*
 * Keeps a two-entry table of port mirrors in RAM and copies each change to the chip's control
 * registers. The console handler checks its arguments, changes one entry through addMirror or
 * removeMirror, and both push that entry out with writeCtrl. Nothing is read back from the chip,
 * so the listing and the rewrite after a reset rely on the table alone. Initialisation must run
 * first, since it gives each entry its register address.
 */
#include "switch/zl_mirror.h"

#include "console/clichar.h"
#include "services/cli.h"
#include "services/strutil.h"
#include "switch/zl_bus.h"

namespace {

constexpr int kMirrors = 2;
constexpr unsigned short kRegMirror0 = 0x710;
constexpr int kUnused = 0;
constexpr int kIngress = 1;
constexpr int kEgress = 2;
constexpr int kLastPort = 7;  // the control byte holds three bits per port

constexpr unsigned char kMirrorOn = 0x80;
constexpr unsigned char kMirrorEgress = 0x08;

struct mirror_t {
    int port;
    int ctrlReg;
    // Doubles as the in-use flag: kUnused marks a free entry, whatever the two port fields still
    // hold.
    int ingressEgress;
    int reflectPort;
};

mirror_t mirrors[kMirrors];

bool directionValid(int ingressEgress) {
    return ingressEgress == kIngress || ingressEgress == kEgress;
}

// The control byte of the mirror as it stands: 0x00 when not in use.
void writeCtrl(const mirror_t& m) {
    // Egress of port 3 reflected to port 5 gives 0x80 | 0x50 | 0x08 | 0x03 = 0xDB; ingress gives
    // 0xD3.
    const unsigned ctrl = m.ingressEgress == kUnused
                              ? 0
                              : kMirrorOn | (m.reflectPort & 0x07) << 4 |
                                    (m.ingressEgress == kEgress ? kMirrorEgress : 0) | (m.port & 0x07);
    zarlinkIndexedWrite(static_cast<unsigned short>(m.ctrlReg), static_cast<unsigned char>(ctrl));
}

// Takes the first free entry and returns -1 when both are in use. An identical pair is not looked
// for, so adding it twice fills both entries.
int addMirror(int port, int ingressEgress, int reflectPort) {
    if (!directionValid(ingressEgress)) return -1;
    for (mirror_t& m : mirrors) {
        if (m.ingressEgress != kUnused) continue;
        m.port = port;
        m.ingressEgress = ingressEgress;
        m.reflectPort = reflectPort;
        writeCtrl(m);
        return 0;
    }
    return -1;
}

int removeMirror(int port, int ingressEgress) {
    // Refusing kUnused here keeps the search below from matching a free entry by its leftover
    // port.
    if (!directionValid(ingressEgress)) return -1;
    for (mirror_t& m : mirrors) {
        if (m.port != port || m.ingressEgress != ingressEgress) continue;
        // Cleared before writeCtrl, which then writes 0x00.
        m.ingressEgress = kUnused;
        writeCtrl(m);
        return 0;
    }
    return -1;
}

void printAllMirrors() {
    for (int i = 0; i < kMirrors; ++i) {
        const mirror_t& m = mirrors[i];
        if (m.ingressEgress != kUnused)
            clicharReply("mirror[%d]: port[%d] %s is reflected to port[%d]\r\n", i, m.port,
                         m.ingressEgress == kIngress ? "ingress" : "egress", m.reflectPort);
        else
            clicharReply("mirror[%d] is not enabled\r\n", i);
    }
}

// Only the low three bits of a port reach the control byte, so anything
// outside 0 to 7 (negative numbers too) would mirror another port than the
// table and the listing show: refused.
bool portValid(long port) { return port >= 0 && port <= kLastPort; }

int mirrorHandler(int argc, char** argv, int flags) {
    (void)flags;
    if (argc == 1) {
        printAllMirrors();
        return 0;
    }
    if (argc != 4) return -1;
    const long port = strutilStrtol(argv[1], nullptr, 10);
    int direction;
    switch (argv[2][0]) {
    case 'i':
    case 'I':
        direction = kIngress;
        break;
    case 'e':
    case 'E':
        direction = kEgress;
        break;
    default:
        return -1;
    }
    if (!portValid(port)) return -1;
    int result;
    // Tested before the number is parsed, as the fourth word is either a port or a word starting
    // with d.
    if (argv[3][0] == 'd' || argv[3][0] == 'D') {
        result = removeMirror(static_cast<int>(port), direction);
    } else {
        const long reflectPort = strutilStrtol(argv[3], nullptr, 10);
        if (!portValid(reflectPort)) return -1;
        result = addMirror(static_cast<int>(port), direction, static_cast<int>(reflectPort));
    }
    // The table is listed even when the change was refused, so the user sees what occupies it.
    printAllMirrors();
    return result;
}

}  // namespace

int zarlinkMirrorInit(void) {
    for (int i = 0; i < kMirrors; ++i) mirrors[i] = {0, kRegMirror0 + i, kUnused, 0};
    (void)zarlinkMirrorRestore();  // both off
    cliRegisterCommand("mirror", mirrorHandler,
                       "mirror [port] [ingress | egress] [reflectionPort | (d)isable] - replicate "
                       "port traffic");
    return 0;
}

int zarlinkMirrorRestore(void) {
    int inUse = 0;
    for (const mirror_t& m : mirrors) {
        // Free entries are written too, which is how initialisation turns both mirrors off.
        writeCtrl(m);
        if (m.ingressEgress != kUnused) ++inUse;
    }
    return inUse;
}
