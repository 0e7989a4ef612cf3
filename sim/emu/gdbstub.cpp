/*
 * Speaks gdb's packet protocol on one socket and turns each request into calls on a GdbTarget.
 * While the core is stopped, serve loops: readPacket unframes a request, handle finds its handler
 * in a table by name, and the handler either returns a reply, which sendPacket frames, or marks
 * the core as resumed, which ends serve. The flag running_ then records that gdb is owed a stop
 * reply, which the next serve sends first. Between serves, pollStop looks for an interrupt, a new
 * connection or a closed one. Both sides share the buffer in_, so bytes that arrive while the core
 * runs are still there for the next readPacket.
 */
#include "gdbstub.h"

#include "sim/tcplisten.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim {

namespace {

// What gdb's ARM target needs to know: the core registers and the
// architecture (an ARMv4T, so no VFP or iWMMXt registers to ask for).
constexpr const char* kTargetXml =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>armv4t</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.core\">\n"
    "<reg name=\"r0\" bitsize=\"32\"/>\n<reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/>\n<reg name=\"r3\" bitsize=\"32\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\"/>\n<reg name=\"r5\" bitsize=\"32\"/>\n"
    "<reg name=\"r6\" bitsize=\"32\"/>\n<reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/>\n<reg name=\"r9\" bitsize=\"32\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\"/>\n<reg name=\"r11\" bitsize=\"32\"/>\n"
    "<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"cpsr\" bitsize=\"32\"/>\n"
    "</feature>\n"
    "</target>\n";

// Replies stay below this (the PacketSize gdb is told, in hex digits).
constexpr std::size_t kPacketSize = 0x1000;
// Each byte takes two hex digits, with 16 characters set aside for the rest of the packet: (4096 -
// 16) / 2 = 2040 bytes, or 4080 digits.
constexpr std::size_t kMaxMemory = (kPacketSize - 16) / 2;

// Serves both the data digits and the two checksum digits of a frame.
const char kHex[] = "0123456789abcdef";

void appendHex(std::string& s, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
}

// Register values go out in the target's byte order: little-endian.
void appendWord(std::string& s, std::uint32_t v) {
    // For example 0x8000 goes out as 00800000, the lowest byte first.
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    appendHex(s, b, 4);
}

// Gives -1 for a character that is no hex digit; callers must test for it before they shift the
// result into a value.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes exactly n bytes from 2n digits starting at `at`, and ignores whatever follows them. On a
// bad digit `out` is already resized and partly filled, so its contents count only when this
// returns true.
bool parseHexBytes(const std::string& s, std::size_t at, std::size_t n, std::vector<std::uint8_t>& out) {
    // Checked before the resize, so a huge length in a packet fails here instead of allocating
    // memory for data that never came.
    if (at + 2 * n > s.size()) return false;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = hexDigit(s[at + 2 * i]), lo = hexDigit(s[at + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The inverse of appendWord: the digits 78563412 give 0x12345678. It needs all eight digits,
// unlike parseNumber, which reads a number of varying length with its highest digit first.
bool parseWord(const std::string& s, std::size_t at, std::uint32_t& v) {
    std::vector<std::uint8_t> b;
    if (!parseHexBytes(s, at, 4, b)) return false;
    // The top byte is widened to unsigned first, because as an int a value of 0x80 or more would
    // be shifted into the sign bit.
    v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return true;
}

// A hex number at `at`, up to a character not a hex digit; `at` moves past it.
bool parseNumber(const std::string& s, std::size_t& at, std::uint32_t& v) {
    const std::size_t start = at;
    // Wider than the result so that overflow can be seen: 100000000 (nine digits) gives 2^32 and
    // is refused, not cut down to 0.
    std::uint64_t x = 0;
    while (at < s.size() && hexDigit(s[at]) >= 0) x = x << 4 | static_cast<unsigned>(hexDigit(s[at++]));
    v = static_cast<std::uint32_t>(x);
    // Without at least one digit there is no number, so an empty field fails and does not read as
    // 0.
    return at > start && x <= 0xFFFFFFFFu;
}

// Steps over one separator. On a mismatch `at` stays where it was, so the caller can still decide
// what to do with that character.
bool expect(const std::string& s, std::size_t& at, char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
}

bool writeAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by gdb into an error return; otherwise SIGPIPE would by default end the whole
        // simulator.
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

GdbStub::~GdbStub() {
    if (client_ >= 0) ::close(client_);
    if (listen_ >= 0) ::close(listen_);
}

// On failure listen_ stays negative, which waitForClient and pollStop take to mean that no gdb can
// connect.
bool GdbStub::listen(const std::string& where, std::string& error) {
    std::string bound;
    listen_ = listenTcp(where, 1, error, &bound);
    if (listen_ < 0) {
        error = "--gdb: " + error;
        return false;
    }
    // The port is read back from the bound address, after its last colon, because a request for
    // port 0 only gets its real number once bound.
    port_ = static_cast<std::uint16_t>(std::atoi(bound.c_str() + bound.rfind(':') + 1));
    std::fprintf(stderr, "velmor-sim: gdb on tcp:%s, waiting for a connection\n", bound.c_str());
    return true;
}

namespace {
// Adds the time until it goes out of scope to `total`.
struct StopWatch {
    // A reference, so the destructor adds to the caller's total on every return path. serve and
    // waitForClient each hold one on stopped_; neither calls the other, so no time is counted
    // twice.
    std::chrono::steady_clock::duration& total;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~StopWatch() { total += std::chrono::steady_clock::now() - start; }
};
}  // namespace

// Returns at once if a client is connected or nothing is listening. An accept error other than an
// interrupted call also returns, so callers must check client_ afterwards.
void GdbStub::waitForClient() {
    StopWatch watch{stopped_};
    while (client_ < 0 && listen_ >= 0) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const int one = 1;
        // Packets are small and each waits for its answer.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client_ = fd;
        // Every connection starts with acknowledgements on, whatever the previous client had
        // negotiated. The buffer is emptied for the same reason: leftover bytes of an old
        // connection would be read as the new gdb's packets.
        ackMode_ = true;
        // A new gdb has not resumed anything, so serve must not send it a stop reply it did not
        // ask for; it learns the reason by sending '?'.
        running_ = false;
        fresh_ = true;
        in_.clear();
        inAt_ = 0;
    }
}

// Leaves listen_ open, so another gdb can connect later. Buffered input is left too; waitForClient
// clears it.
void GdbStub::dropClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    running_ = false;
}

bool GdbStub::pollStop() {
    // A core that waits often asks often: look at the socket a thousand
    // times a second at most (a person's Ctrl-C does not notice).
    const auto now = std::chrono::steady_clock::now();
    // Looked for before the time limit applies, so an interrupt that is already in the buffer
    // stops the core without waiting for the next look at the socket.
    const bool early = client_ >= 0 && in_.find('\x03', inAt_) != std::string::npos;
    if (!early && now - polled_ < std::chrono::milliseconds(1)) return false;
    polled_ = now;
    if (client_ < 0) {
        if (listen_ < 0) return false;
        // A zero timeout: the core is running and must not block here. Only when a connection is
        // pending is waitForClient called, as its accept would otherwise wait.
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return false;
        waitForClient();
        return client_ >= 0;
    }
    // A Ctrl-C may have come with the packet that resumed the core.
    if (early) {
        // Only the interrupt byte is taken out; anything around it stays for readPacket. The
        // search starts at inAt_, so the erased byte is never before the read position and inAt_
        // stays valid.
        in_.erase(in_.find('\x03', inAt_), 1);
        return true;
    }
    pollfd p{client_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[256];
    const ssize_t n = ::read(client_, buf, sizeof buf);
    // End of stream or a read error. Returning true makes the core stop, and serve, finding no
    // client, then answers Detach.
    if (n <= 0) {
        dropClient();
        return true;
    }
    bool stop = false;
    for (ssize_t i = 0; i < n; ++i) {
        // The interrupt is a bare byte outside any packet, so it is filtered out here. The other
        // bytes are kept in order for the serve that follows.
        if (buf[i] == 0x03) stop = true;
        else in_ += buf[i];
    }
    return stop;
}

bool GdbStub::readByte(char& c) {
    // The socket is read only when the buffer is used up. This blocks until gdb sends something,
    // so it belongs to the stopped core, not to pollStop.
    if (inAt_ == in_.size()) {
        in_.clear();
        inAt_ = 0;
        char buf[4096];
        ssize_t n;
        do n = ::read(client_, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        in_.assign(buf, static_cast<std::size_t>(n));
    }
    c = in_[inAt_++];
    return true;
}

// Returns the next packet with a correct checksum, without its frame and with escapes undone.
// False means the connection failed or closed.
bool GdbStub::readPacket(std::string& packet) {
    for (;;) {
        char c;
        do {
            // Acks for packets already acknowledged and a Ctrl-C while the
            // core is stopped mean nothing here.
            if (!readByte(c)) return false;
        } while (c != '$');
        std::string raw;
        unsigned sum = 0;
        for (;;) {
            if (!readByte(c)) return false;
            if (c == '#') break;
            raw += c;
            // The sum covers the bytes as sent, escapes included, so it must be taken before
            // unescaping. For the packet g it is 0x67, and the frame reads $g#67.
            sum += static_cast<unsigned char>(c);
        }
        char cs[2];
        if (!readByte(cs[0]) || !readByte(cs[1])) return false;
        const int hi = hexDigit(cs[0]), lo = hexDigit(cs[1]);
        if (hi < 0 || lo < 0 || static_cast<unsigned>(hi << 4 | lo) != (sum & 0xFF)) {
            // '-' asks gdb to send the packet again, and the loop then waits for the next '$'.
            // With acknowledgements off the bad packet is dropped without a word.
            if (ackMode_ && !writeAll(client_, "-")) return false;
            continue;
        }
        if (ackMode_ && !writeAll(client_, "+")) return false;
        // Binary data (X) comes escaped: '}' then the byte xor 0x20.
        packet.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '}' && i + 1 < raw.size()) packet += static_cast<char>(raw[++i] ^ 0x20);
            else packet += raw[i];
        }
        return true;
    }
}

// Frames and sends one reply, and in ack mode returns only once gdb has taken it. OK becomes
// $OK#9a, as 0x4f + 0x4b = 0x9a.
bool GdbStub::sendPacket(const std::string& data) {
    std::string frame = "$";
    unsigned sum = 0;
    for (char c : data) {
        // '$' and '#' would break the framing, '}' is the escape itself, and '*' marks a run
        // length in replies. '}' for example goes out as '}' and ']'. Both bytes count in the sum.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            frame += '}';
            sum += '}';
            c = static_cast<char>(c ^ 0x20);
        }
        frame += c;
        sum += static_cast<unsigned char>(c);
    }
    frame += '#';
    frame += kHex[(sum >> 4) & 15];
    frame += kHex[sum & 15];
    for (;;) {
        if (!writeAll(client_, frame)) return false;
        if (!ackMode_) return true;
        for (char c;;) {
            if (!readByte(c)) return false;
            if (c == '+') return true;
            if (c == '-') break;  // resend
            if (c == '$') {       // a packet instead of the ack: take it as one
                // Puts the '$' back, since readPacket looks for it to find the start of a packet.
                // readByte has just moved inAt_ past it, so there is a byte to step back over.
                --inAt_;
                return true;
            }
        }
    }
}

std::string GdbStub::stopReply() const {
    char s[8];
    // Two lower-case hex digits: signal 5 gives T05, signal 11 gives T0b.
    std::snprintf(s, sizeof s, "T%02x", signal_ & 0xFF);
    return s;
}

GdbStub::Resume GdbStub::serve(GdbTarget& target, int signal, const std::string& message) {
    if (client_ < 0) return Resume::Detach;
    StopWatch watch{stopped_};
    // A gdb that just connected sees a plain stop, whatever stopped the
    // core for it.
    signal_ = fresh_ ? kSigTrap : signal;
    // Cleared after one use, so later stops on this connection report their own signal.
    fresh_ = false;
    // gdb expects a stop reply only after it has resumed the core; sent at any other time, it
    // would be taken as the answer to gdb's next request.
    if (running_) {
        running_ = false;
        if (!message.empty()) {
            // An O packet carries console text in hex. gdb accepts it only while it waits for a
            // stop, so it must precede the stop reply.
            std::string o = "O";
            const std::string text = message + "\n";
            appendHex(o, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            if (!sendPacket(o)) {
                dropClient();
                return Resume::Detach;
            }
        }
        if (!sendPacket(stopReply())) {
            dropClient();
            return Resume::Detach;
        }
    }
    for (;;) {
        std::string packet;
        if (!readPacket(packet)) {
            dropClient();
            return Resume::Detach;
        }
        Resume resume = Resume::Continue;
        bool resumed = false;
        const std::string reply = handle(target, packet, resume, resumed);
        if (resumed) {
            switch (resume) {
                case Resume::Kill:
                    // vKill expects an answer, while the older k has none.
                    if (packet[0] == 'v') sendPacket("OK");
                    dropClient();
                    return resume;
                case Resume::Detach:
                    sendPacket("OK");
                    dropClient();
                    return resume;
                // Nothing is sent now: the answer to a continue or step is the stop reply at the
                // start of the next serve.
                default: running_ = true; return resume;
            }
        }
        // The mode changes only after the reply is out, because gdb still acknowledges this OK.
        // Switching earlier would leave its '+' unread.
        const bool noAck = packet == "QStartNoAckMode";
        if (!sendPacket(reply)) {
            dropClient();
            return Resume::Detach;
        }
        if (noAck) ackMode_ = false;
    }
}

namespace {

// A packet being answered: the handler reads it from `at` on (just past
// the name it was found by) and may resume the core.
struct Packet {
    GdbTarget& t;
    const std::string& p;
    std::size_t at;
    const std::string& stopReply;
    GdbStub::Resume resume = GdbStub::Resume::Continue;
    bool resumed = false;

    // The empty string is not sent as a reply: serve looks at `resumed` first.
    std::string resumeWith(GdbStub::Resume r) {
        resume = r;
        resumed = true;
        return {};
    }
};

std::string readRegisters(Packet& k) {
    std::string s;
    for (int r = 0; r < GdbTarget::kRegisters; ++r) appendWord(s, k.t.readRegister(r));
    return s;
}

std::string writeRegisters(Packet& k) {
    // The letter and 8 digits for each of 17 registers: at least 137 characters.
    if (k.p.size() < 1 + 8 * GdbTarget::kRegisters) return "E01";
    std::uint32_t v[GdbTarget::kRegisters];
    for (int r = 0; r < GdbTarget::kRegisters; ++r)
        if (!parseWord(k.p, 1 + 8 * static_cast<std::size_t>(r), v[r])) return "E01";
    // Written in a second pass, so a bad digit anywhere in the packet leaves all registers as they
    // were.
    for (int r = 0; r < GdbTarget::kRegisters; ++r) k.t.writeRegister(r, v[r]);
    return "OK";
}

std::string readRegister(Packet& k) {
    std::uint32_t n;
    if (!parseNumber(k.p, k.at, n)) return "E01";
    // The number is in hex: p10 asks for register 16, the cpsr, and p11 is refused.
    if (n >= GdbTarget::kRegisters) return "E01";
    std::string s;
    appendWord(s, k.t.readRegister(static_cast<int>(n)));
    return s;
}

std::string writeRegister(Packet& k) {
    std::uint32_t n, v;
    if (!parseNumber(k.p, k.at, n) || !expect(k.p, k.at, '=') || !parseWord(k.p, k.at, v)) return "E01";
    if (n >= GdbTarget::kRegisters) return "E01";
    k.t.writeRegister(static_cast<int>(n), v);
    return "OK";
}

std::string readMemory(Packet& k) {
    std::uint32_t addr, len;
    if (!parseNumber(k.p, k.at, addr) || !expect(k.p, k.at, ',') || !parseNumber(k.p, k.at, len)) return "E01";
    // A longer request is cut to what fits in one reply; gdb sees the shorter answer and asks for
    // the rest.
    std::vector<std::uint8_t> buf(std::min<std::size_t>(len, kMaxMemory));
    const std::size_t got = k.t.readMemory(addr, buf.data(), buf.size());
    // A partly readable range returns the bytes before the gap; the error is only for a range
    // whose first byte cannot be read.
    if (got == 0 && !buf.empty()) return "E14";
    std::string s;
    appendHex(s, buf.data(), got);
    return s;
}

// M with the data in hex, X in binary.
std::string writeMemory(Packet& k) {
    std::uint32_t addr, len;
    if (!parseNumber(k.p, k.at, addr) || !expect(k.p, k.at, ',') || !parseNumber(k.p, k.at, len) ||
        !expect(k.p, k.at, ':'))
        return "E01";
    std::vector<std::uint8_t> data;
    if (k.p[0] == 'M') {
        if (!parseHexBytes(k.p, k.at, len, data)) return "E01";
    } else {
        // Binary data has no digits to count, so what is left after the colon must be exactly the
        // stated length. The escapes are already undone by readPacket.
        if (k.p.size() - k.at != len) return "E01";
        data.assign(k.p.begin() + static_cast<std::ptrdiff_t>(k.at), k.p.end());
    }
    // gdb sends an empty X to find out whether binary writes are supported; it is answered without
    // touching the target.
    if (len == 0) return "OK";
    return k.t.writeMemory(addr, data.data(), data.size()) ? "OK" : "E14";
}

// Z sets, z clears. Software and hardware breakpoints are the same to the
// emulator; watchpoints are not offered.
std::string breakpoint(Packet& k) {
    std::uint32_t type, addr;
    if (!parseNumber(k.p, k.at, type) || !expect(k.p, k.at, ',') || !parseNumber(k.p, k.at, addr)) return "E01";
    // Types 0 and 1 are the software and hardware breakpoints. The empty reply tells gdb that the
    // others are unsupported, which an error code would not.
    if (type > 1) return "";
    return k.t.setBreakpoint(addr, k.p[0] == 'Z') ? "OK" : "E01";
}

// c and s, C and S: an address to resume at, after the signal for C and S
// (which the core has no use for).
std::string resumeCore(Packet& k) {
    const char kind = k.p[0];
    if (kind == 'C' || kind == 'S') {
        std::uint32_t sig;
        parseNumber(k.p, k.at, sig);
        // Without a ';' there is no address, so the position moves to the end and the test below
        // leaves pc alone. C05;8000 resumes at 0x8000, C05 where the core stopped.
        if (!expect(k.p, k.at, ';')) k.at = k.p.size();
    }
    std::uint32_t addr;
    if (k.at < k.p.size() && parseNumber(k.p, k.at, addr)) k.t.writeRegister(15, addr);
    return k.resumeWith(kind == 'c' || kind == 'C' ? GdbStub::Resume::Continue : GdbStub::Resume::Step);
}

std::string supported(Packet&) {
    char s[96];
    std::snprintf(s, sizeof s, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+", kPacketSize);
    return s;
}

// gdb's "monitor" commands, in hex both ways.
std::string monitorCommand(Packet& k) {
    std::vector<std::uint8_t> cmd;
    // Two digits to a byte, so the count is half of what is left.
    if (!parseHexBytes(k.p, k.at, (k.p.size() - k.at) / 2, cmd)) return "E01";
    std::string out;
    if (!k.t.command(std::string(cmd.begin(), cmd.end()), out)) return "";
    // A command that prints nothing still needs OK, as an empty reply would tell gdb the command
    // is unknown.
    if (out.empty()) return "OK";
    std::string s;
    appendHex(s, reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    return s;
}

std::string targetXml(Packet& k) {
    std::uint32_t off, len;
    if (!parseNumber(k.p, k.at, off) || !expect(k.p, k.at, ',') || !parseNumber(k.p, k.at, len)) return "E01";
    const std::string xml = kTargetXml;
    // 'l' marks the last part and 'm' says more follows. gdb asks again with a higher offset after
    // each 'm', and an offset at or past the end gets a bare 'l'.
    if (off >= xml.size()) return "l";
    len = static_cast<std::uint32_t>(std::min<std::size_t>(len, kMaxMemory));
    const std::string part = xml.substr(off, len);
    return (off + part.size() >= xml.size() ? "l" : "m") + part;
}

// One core: stepping it is what any 's' asks for.
std::string vCont(Packet& k) {
    bool step = false;
    // Starts one character back, on the ';' that ends the matched name, so the first action is
    // checked like the later ones. In vCont;s:1;c the s follows that first ';', and the core
    // steps.
    for (std::size_t i = k.at - 1; i + 1 < k.p.size(); ++i)
        if (k.p[i] == ';' && (k.p[i + 1] == 's' || k.p[i + 1] == 'S')) step = true;
    return k.resumeWith(step ? GdbStub::Resume::Step : GdbStub::Resume::Continue);
}

// The packets the stub answers, by name: a packet is the first whose name
// it begins with (or, for an exact one, is). Any other gets the empty
// reply, which tells gdb the packet is not supported.
struct PacketKind {
    const char* name;
    bool exact;
    std::string (*answer)(Packet&);
};
// The first match wins, and a one-letter name takes every packet that begins with it. A longer
// name starting with one of those letters must therefore stand above it.
const PacketKind kPacketKinds[] = {
    {"?", false, [](Packet& k) { return k.stopReply; }},
    {"g", false, readRegisters},
    {"G", false, writeRegisters},
    {"p", false, readRegister},
    {"P", false, writeRegister},
    {"m", false, readMemory},
    {"M", false, writeMemory},
    {"X", false, writeMemory},
    {"Z", false, breakpoint},
    {"z", false, breakpoint},
    {"c", false, resumeCore},
    {"s", false, resumeCore},
    {"C", false, resumeCore},
    {"S", false, resumeCore},
    {"k", false, [](Packet& k) { return k.resumeWith(GdbStub::Resume::Kill); }},
    {"D", false, [](Packet& k) { return k.resumeWith(GdbStub::Resume::Detach); }},
    {"H", false, [](Packet&) { return std::string("OK"); }},  // no threads to choose from
    {"qSupported", false, supported},
    // gdb's quit detaches, the board runs on.
    {"qAttached", false, [](Packet&) { return std::string("1"); }},
    {"qSymbol::", true, [](Packet&) { return std::string("OK"); }},
    {"qRcmd,", false, monitorCommand},
    {"qXfer:features:read:target.xml:", false, targetXml},
    {"QStartNoAckMode", true, [](Packet&) { return std::string("OK"); }},
    {"vCont?", true, [](Packet&) { return std::string("vCont;c;C;s;S"); }},
    {"vCont;", false, vCont},
    {"vKill", false, [](Packet& k) { return k.resumeWith(GdbStub::Resume::Kill); }},
};

}  // namespace

std::string GdbStub::handle(GdbTarget& t, const std::string& p, Resume& resume, bool& resumed) {
    for (const PacketKind& kind : kPacketKinds) {
        const bool found = kind.exact ? p == kind.name : p.rfind(kind.name, 0) == 0;
        if (!found) continue;
        const std::string stop = stopReply();
        // Holds references to the request and to `stop`, so both must outlive the handler call;
        // the reply itself is returned by value.
        Packet packet{t, p, std::strlen(kind.name), stop};
        std::string reply = kind.answer(packet);
        resume = packet.resume;
        resumed = packet.resumed;
        return reply;
    }
    return "";
}

}  // namespace sim
