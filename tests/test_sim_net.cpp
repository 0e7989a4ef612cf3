// The virtual board's Ethernet to the outside: captures (pcap), the Unix
// socket link for test harnesses, user-mode networking on libslirp with a
// forwarded port, and the same through velmor-sim's --net and --pcap.
//
// The links talk to real sockets, so their tests wait for the kernel: in
// bounded loops on poll(), never with sleeps. The board's time is virtual.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "sim/board.h"
#include "sim/net.h"
#include "sim/pcap.h"
#include "test_cpuport_helpers.h"

// Checks that frames cross between the simulated board and the outside unchanged, by building ARP
// frames byte by byte, putting them in at one end and examining what comes out at the other. The
// in-process tests run the board and its link on one thread: the helpers that wait for a frame
// call the link's service() between checks, because no other thread does it for them. The
// velmor-sim tests start the program through Sim instead, wait for its stderr to announce the
// link, connect from outside and re-read the capture file until the expected frame shows up. Waits
// are bounded by kPatienceMs of monotonic wall time, so a lost frame fails the test instead of
// hanging it.
extern char** environ;

namespace {

using namespace cpuport_test;

constexpr Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
// How long a test waits for the kernel (and slirp) before it fails.
constexpr int kPatienceMs = 10000;

// mkdtemp() replaces the XXXXXX inside the buffer, which is why the template is a writable local
// array and not a pointer to a literal. The directory belongs to the calling test, which removes
// it with rm -rf as its last step.
std::string tempDir() {
    char dir[] = "/tmp/velmor-net-XXXXXX";
    return mkdtemp(dir);
}

// Stores the high byte first, the order of Ethernet and ARP fields: 0x0806 at offset 12 becomes 08
// at 12 and 06 at 13. The frame must already reach past at + 1, since nothing grows it here.
void put16(Bytes& f, std::size_t at, unsigned v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}

// inet_pton() delivers the address in network byte order, so its four bytes go into the frame as
// they are, with no swap.
void putIp(Bytes& f, std::size_t at, const char* ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    std::memcpy(&f[at], &a, 4);
}

// Reads four bytes without a bounds check, so the callers first make sure that the frame is long
// enough, as with the 42 bytes of an ARP frame or the 54 of a TCP segment's headers.
std::string ipAt(const Bytes& f, std::size_t at) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &f[at], buf, sizeof buf);
    return buf;
}

// An ARP request (op 1) or reply (op 2) for IPv4 over Ethernet: 42 bytes.
Bytes arp(int op, const Mac& dst, const Mac& sha, const char* spa, const Mac& tha, const char* tpa) {
    // 14 bytes of Ethernet header and 28 of ARP. That is below the 60-byte Ethernet minimum, so
    // the tests compare what arrives with a padded copy: 64 bytes where the controller reads it,
    // 60 on the socket and in captures.
    Bytes f(42, 0);
    std::copy(dst.begin(), dst.end(), f.begin());
    std::copy(sha.begin(), sha.end(), f.begin() + 6);
    put16(f, 12, 0x0806);
    // The fixed part of the ARP body: hardware type 1 is Ethernet, protocol type 0x0800 is IPv4,
    // and 6 and 4 are the lengths of their addresses.
    put16(f, 14, 1);
    put16(f, 16, 0x0800);
    f[18] = 6;
    f[19] = 4;
    put16(f, 20, static_cast<unsigned>(op));
    // The sender's pair of addresses lies at 22 and 28, the target's at 32 and 38; tests read 28
    // and 38 back with ipAt(). Requests pass {} as the target's hardware address, which leaves it
    // zero because it is what the request asks for.
    std::copy(sha.begin(), sha.end(), f.begin() + 22);
    putIp(f, 28, spa);
    std::copy(tha.begin(), tha.end(), f.begin() + 32);
    putIp(f, 38, tpa);
    return f;
}

// The monotonic clock does not jump when the system time is set, so a deadline computed from it
// neither fires early nor recedes.
long long wallMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Services the link until `done` or the patience runs out.
bool serviceUntil(sim::NetLink& link, const std::function<bool()>& done) {
    const long long end = wallMs() + kPatienceMs;
    // The condition is tested before the link is serviced, so one that already holds returns true
    // at once and leaves the link untouched. The deadline is looked at only between calls to
    // service().
    while (!done()) {
        if (wallMs() > end) return false;
        link.service(10);
    }
    return true;
}

// The frame the controller reads from the CPU port, without the header.
Bytes readCpuFrame(Bytes* header = nullptr) {
    const Received r = readFrame();
    if (header) *header = r.header;
    return r.data;
}

// --- pcap -----------------------------------------------------------------------

struct PcapRecord {
    // The order of the fields is that of a record header in the file. kept is the number of bytes
    // stored, length the size of the frame on the wire; they differ only when a capture truncates
    // frames.
    std::uint32_t sec, usec, kept, length;
    Bytes bytes;
};

std::uint32_t le32(const Bytes& b, std::size_t at) {
    // The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted
    // by 24 does not fit a signed int. Example: D4 C3 B2 A1 gives 0xA1B2C3D4.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Parses a capture; false when its file header is not what readers expect.
bool readPcap(const std::string& path, std::vector<PcapRecord>& out) {
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), {});
    // The size test comes first, so the reads behind it stay inside the 24-byte file header even
    // for an empty file. Expected are the little-endian magic number with microsecond timestamps,
    // version 2.4, a snapshot length of 65535 and link type 1, Ethernet.
    if (b.size() < 24 || le32(b, 0) != 0xA1B2C3D4 || (b[4] | b[5] << 8) != 2 || (b[6] | b[7] << 8) != 4 ||
        le32(b, 16) != 65535 || le32(b, 20) != 1)
        return false;
    std::size_t at = 24;
    while (at + 16 <= b.size()) {
        PcapRecord r{le32(b, at), le32(b, at + 4), le32(b, at + 8), le32(b, at + 12), {}};
        at += 16;
        // A record whose bytes are not all there yet makes the result false, although out already
        // holds the records before it. Callers must therefore not use out after a false result.
        if (at + r.kept > b.size()) return false;
        r.bytes.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + r.kept));
        at += r.kept;
        out.push_back(std::move(r));
    }
    // Between 1 and 15 leftover bytes are the start of a record header and also count as
    // incomplete. A file that ends right after its header is a valid capture with no records.
    return at == b.size();
}

// Returns only what the command printed: its exit status is dropped, and a failed popen() gives an
// empty string, which the comparisons in the tests then report.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// Tests the same absolute path that the commands use, so PATH plays no part. Without the program
// the checks that use it are skipped and the rest of the test still counts.
bool haveTshark() { return access("/usr/bin/tshark", X_OK) == 0; }

// The chip's own frame log is the reference: the records must match it in number, order, time and
// bytes. The file is parsed while the writer still exists, which shows that frames reach the disk
// without waiting for the writer's destructor.
TEST(Pcap, RecordsEachFrameOnceAsItEntersWithVirtualTimestamps) {
    for (const auto which : {sim::PcapWriter::Crossings::Entering, sim::PcapWriter::Crossings::Every}) {
        FRESH_PROCESS({
            const std::string dir = tempDir(), path = dir + "/frames.pcap";
            sim::Board board;
            setUp(board, {1, 2});
            Zl50409& zl = board.zl();
            std::vector<PcapRecord> records;
            {
                sim::PcapWriter pcap(zl, path, which);
                ASSERT_TRUE(pcap.ok());
                zl.injectFrame(1, arp(1, kBroadcast, kHostA, "10.0.2.2", {}, "10.0.2.15"));
                board.clock().advance(1500 * sim::kMs);
                ASSERT_TRUE(sendFrame(firmwareLayout(arp(2, kHostA, kCpuMac, "10.0.2.15", kHostA, "10.0.2.2")), 64));
                drain(board);
                EXPECT_FALSE(zl.injectFrame(3, frame(kBroadcast, kHostB, 60))) << "no link: never entered";
                ASSERT_TRUE(readPcap(path, records)) << "readable while the board runs";
            }
            // Entering: the request on port 1, the reply from the CPU port.
            // Every: also the request leaving by 2 and 8, the reply by 1.
            const bool every = which == sim::PcapWriter::Crossings::Every;
            std::vector<const Zl50409::FrameRecord*> want;
            for (const auto& r : zl.frameLog())
                if (r.entering || every) want.push_back(&r);
            ASSERT_EQ(want.size(), every ? 5u : 2u);
            ASSERT_EQ(records.size(), want.size());
            for (std::size_t i = 0; i < records.size(); ++i) {
                // Virtual time is split into whole seconds and the microseconds of the remainder:
                // 1.5 s gives sec 1 and usec 500000.
                EXPECT_EQ(records[i].sec, want[i]->time / sim::kSec) << i;
                EXPECT_EQ(records[i].usec, want[i]->time % sim::kSec / sim::kUs) << i;
                EXPECT_EQ(records[i].length, 60u);
                EXPECT_EQ(records[i].kept, 60u);
                EXPECT_EQ(records[i].bytes, want[i]->bytes);
            }
            EXPECT_EQ(records.back().sec, 1u) << "the reply, 1.5 s later";
            if (haveTshark()) {
                const std::string out = run("/usr/bin/tshark -r " + path +
                                            " -T fields -e eth.src -e arp.opcode -e arp.dst.proto_ipv4 2>/dev/null");
                // One line per record with tab-separated fields, in file order. With every
                // crossing recorded, the request appears three times, once in and twice out, and
                // the reply twice, which makes the five records expected above.
                const std::string request = "02:00:00:00:00:0a\t1\t10.0.2.15\n",
                                  reply = "02:a7:3e:00:00:08\t2\t10.0.2.2\n";
                EXPECT_EQ(out, every ? request + request + request + reply + reply : request + reply);
            }
            std::system(("rm -rf " + dir).c_str());
        });
    }
}

// --- --net unix: ------------------------------------------------------------------

int connectUnix(const std::string& path) {
    // SOCK_SEQPACKET keeps message boundaries, so one send() is one frame and no length prefix is
    // needed. A stream socket could join or split frames.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // The kernel completes the connection as soon as it is in the listener's queue, before the
    // other side accepts it. That is why a test can connect first and service the link afterwards
    // on the same thread.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One message from fd within the patience, or an empty frame; eof set when
// the other end closed.
Bytes receive(int fd, sim::NetLink* link, bool* eof = nullptr) {
    const long long end = wallMs() + kPatienceMs;
    Bytes buf(65536);
    while (wallMs() < end) {
        // With the link in this process, the frame can only arrive if it is serviced between the
        // polls. For a link that something else services, null is passed.
        if (link) link->service(0);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        // A hang-up, an error and a zero-length message all end here with eof set. An empty result
        // without eof means that the patience ran out.
        if (n <= 0) {
            if (eof) *eof = true;
            return {};
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    return {};
}

// The link lives through the whole sequence, so its counters add up over the clients: toBoard ends
// at 3, two requests from the first client and one from the third, while the two refused messages
// are not in it. Each request is read from the CPU port before the next is sent, so waiting for
// exactly one queued frame stays meaningful.
TEST(NetUnix, AClientExchangesFramesWithTheBoard) {
    FRESH_PROCESS({
        const std::string dir = tempDir(), path = dir + "/eth.sock";
        sim::Board board;
        setUp(board);
        Zl50409& zl = board.zl();
        std::string error;
        auto link = sim::NetLink::open(board, "unix:" + path, error);
        ASSERT_TRUE(link) << error;
        EXPECT_TRUE(zl.linkUp(0)) << "the cable is plugged";

        const int client = connectUnix(path);
        ASSERT_GE(client, 0);
        // An ARP request from the peer reaches the controller's queue.
        const Bytes request = arp(1, kBroadcast, kPeer, "10.0.2.2", {}, "10.0.2.15");
        ASSERT_EQ(send(client, request.data(), request.size(), 0), 42);
        ASSERT_TRUE(serviceUntil(*link, [&] { return zl.cpuPort().framesQueued() == 1; }));
        Bytes header;
        EXPECT_EQ(readCpuFrame(&header), padded(request, 64));
        EXPECT_EQ(header[2], 0) << "entered by port 0";

        // The controller answers through the bus; the peer gets the frame
        // as it left the chip, one message, no check sequence.
        const Bytes reply = arp(2, kPeer, kCpuMac, "10.0.2.15", kPeer, "10.0.2.2");
        ASSERT_TRUE(sendFrame(firmwareLayout(reply), 64));
        drain(board);
        EXPECT_EQ(receive(client, link.get()), padded(reply, 60));

        // A runt message is refused by the switch; so is a zero-length
        // one (which reads as the peer's hang-up would), and the client
        // stays connected.
        ASSERT_EQ(send(client, "\x01\x02\x03", 3, 0), 3);
        ASSERT_TRUE(serviceUntil(*link, [&] { return link->counters().refused == 1; }));
        ASSERT_EQ(send(client, "", 0, 0), 0);
        ASSERT_TRUE(serviceUntil(*link, [&] { return link->counters().refused == 2; }));
        EXPECT_EQ(link->describe(), "net: unix:" + path + ", a client connected\n");
        ASSERT_EQ(send(client, request.data(), request.size(), 0), 42);
        ASSERT_TRUE(serviceUntil(*link, [&] { return zl.cpuPort().framesQueued() == 1; }));
        EXPECT_EQ(readCpuFrame(), padded(request, 64));

        // One client at a time: a second is closed at once.
        const int second = connectUnix(path);
        ASSERT_GE(second, 0);
        bool eof = false;
        receive(second, link.get(), &eof);
        EXPECT_TRUE(eof);
        close(second);

        // When the first leaves, the next is served.
        close(client);
        link->service(0);
        const int third = connectUnix(path);
        ASSERT_GE(third, 0);
        ASSERT_EQ(send(third, request.data(), request.size(), 0), 42);
        ASSERT_TRUE(serviceUntil(*link, [&] { return zl.cpuPort().framesQueued() == 1; }));
        close(third);
        EXPECT_EQ(link->counters().toBoard, 3u);

        link.reset();
        struct stat st;
        EXPECT_NE(stat(path.c_str(), &st), 0) << "the socket is removed";
        std::system(("rm -rf " + dir).c_str());
    });
}

// --- --net user -------------------------------------------------------------------

int forwardedPort(const std::string& about) {
    const auto at = about.find("forwarding tcp 127.0.0.1:");
    return at == std::string::npos ? -1 : std::atoi(about.c_str() + at + 25);
}

int connectTcp(int port) {
    // Non-blocking, because the thread that connects must go on to service the link; the result of
    // connect() is not needed, since the tests look for the SYN on the board's side.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // completes in the background
    return fd;
}

// A connection to the forwarded port: slirp asks for the board's address
// with ARP; once the controller answers, the SYN for port 23 arrives at the
// CPU port.
TEST(NetUser, AConnectionToAForwardedPortArrivesAsASyn) {
    FRESH_PROCESS({
        sim::Board board;
        setUp(board);
        Zl50409& zl = board.zl();
        std::string error;
        auto link = sim::NetLink::open(board, "user,hostfwd=tcp:127.0.0.1:0-:23", error);
        ASSERT_TRUE(link) << error;
        const std::string about = link->describe();
        EXPECT_NE(about.find("network 10.0.2.0/255.255.255.0, host 10.0.2.2, board 10.0.2.15"), std::string::npos)
            << about;
        const int port = forwardedPort(about);
        ASSERT_GT(port, 0) << about;

        const int tcp = connectTcp(port);
        ASSERT_TRUE(serviceUntil(*link, [&] { return zl.cpuPort().framesQueued() > 0; }));
        const Bytes request = readCpuFrame();
        ASSERT_GE(request.size(), 42u);
        EXPECT_EQ(Bytes(request.begin(), request.begin() + 6), Bytes(6, 0xFF));
        EXPECT_EQ((request[12] << 8) | request[13], 0x0806);
        EXPECT_EQ(request[21], 1) << "a request";
        EXPECT_EQ(ipAt(request, 28), "10.0.2.2");
        EXPECT_EQ(ipAt(request, 38), "10.0.2.15");
        Mac slirpMac;
        std::copy(request.begin() + 6, request.begin() + 12, slirpMac.begin());

        ASSERT_TRUE(sendFrame(firmwareLayout(arp(2, slirpMac, kCpuMac, "10.0.2.15", slirpMac, "10.0.2.2")), 64));
        drain(board);
        // Past any ARP request slirp repeated meanwhile.
        Bytes syn;
        while (syn.size() < 14 || ((syn[12] << 8) | syn[13]) == 0x0806) {
            // Each round has its own full patience. The loop is entered with syn empty, and the
            // size test in its condition keeps the type field from being read then.
            ASSERT_TRUE(serviceUntil(*link, [&] { return zl.cpuPort().framesQueued() > 0; }));
            syn = readCpuFrame();
        }
        ASSERT_GE(syn.size(), 54u);
        EXPECT_EQ(Bytes(syn.begin(), syn.begin() + 6), Bytes(kCpuMac.begin(), kCpuMac.end()));
        EXPECT_EQ((syn[12] << 8) | syn[13], 0x0800);
        EXPECT_EQ(syn[23], 6) << "TCP";
        EXPECT_EQ(ipAt(syn, 30), "10.0.2.15");
        const std::size_t tcpAt = 14 + 4 * (syn[14] & 0x0F);
        EXPECT_EQ((syn[tcpAt + 2] << 8) | syn[tcpAt + 3], 23);
        EXPECT_EQ(syn[tcpAt + 13] & 0x12, 0x02) << "SYN without ACK";
        close(tcp);
    });
}

TEST(NetUser, MalformedOrUnusableLinksAreRefused) {
    // A port in use on this machine cannot be forwarded.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind() lets the kernel pick a free one and getsockname() reads back
    // which. This avoids a fixed number that might be in use already.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string takenPort = std::to_string(ntohs(a.sin_port));
    // Each error is a fragment to be found in the message, not the whole text. The last case
    // depends on the listening socket above, so that socket is closed only after the loop.
    const struct {
        std::string option, error;
    } cases[] = {
        {"tap0", "--net wants user[,hostfwd=...] or unix:PATH"},
        {"user,hostfwd=tcp:127.0.0.1:2323", "hostfwd wants"},
        {"user,hostfwd=sctp:127.0.0.1:2323-:23", "hostfwd wants"},
        {"user,hostfwd=tcp:127.0.0.1:2323-:0", "hostfwd wants"},
        {"user,hostfwd=tcp:127.0.0.300:2323-:23", "hostfwd wants"},
        {"user,frob=1", "unknown option 'frob'"},
        {"user,restrict", "is not OPTION=VALUE"},
        {"user,host=10.0.3.2", "must differ and lie in 10.0.2.0"},
        {"unix:", "wants a path"},
        {"user,hostfwd=tcp:127.0.0.1:" + takenPort + "-:23", "cannot forward tcp 127.0.0.1:" + takenPort},
    };
    for (const auto& c : cases) {
        FRESH_PROCESS({
            sim::Board board;
            std::string error;
            EXPECT_FALSE(sim::NetLink::open(board, c.option, error)) << c.option;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.option << ": " << error;
        });
    }
    close(taken);
}

TEST(NetUser, OptionsChooseTheNetworkAndTheAddresses) {
    FRESH_PROCESS({
        sim::Board board;
        std::string error;
        auto link = sim::NetLink::open(
            board, "user,net=192.168.7.0/255.255.255.0,restrict=on,hostfwd=udp::0-:69,hostfwd=tcp::0-192.168.7.20:80",
            error);
        ASSERT_TRUE(link) << error;
        const std::string about = link->describe();
        for (const char* part : {"network 192.168.7.0/255.255.255.0, host 192.168.7.2, board 192.168.7.15, restricted",
                                 "forwarding udp 0.0.0.0:", " to 192.168.7.15:69\n", " to 192.168.7.20:80\n"})
            EXPECT_NE(about.find(part), std::string::npos) << part << " in\n" << about;
    });
}

// --- velmor-sim ---------------------------------------------------------------------

// velmor-sim with its input on a pipe the test holds, stderr on another.
struct Sim {
    // -1 means that there is no process to wait for, either because none was started or because
    // finish() has collected it. The descriptors use -1 in the same way, and the destructor relies
    // on both.
    pid_t pid = -1;
    int in = -1, err = -1;
    std::string errText;

    explicit Sim(const std::vector<std::string>& args) {
        int inPipe[2], errPipe[2];
        if (pipe(inPipe) != 0 || pipe(errPipe) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
        // The child must not keep the write end of its own input: while any copy is open, closing
        // the test's end would not give it end of file, and finish() would wait in vain.
        posix_spawn_file_actions_addclose(&fa, inPipe[1]);
        posix_spawn_file_actions_addclose(&fa, errPipe[0]);
        std::vector<std::string> all = test::simArgv();
        all.insert(all.end(), args.begin(), args.end());
        // The pointers refer into the strings of all, so they are taken only once all is complete;
        // a later insertion could move the strings.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(inPipe[0]);
        // With the parent's copy of the write end closed, reading stderr reports end of file once
        // the child has exited, and stderrHas() can fail at once instead of using up its patience.
        close(errPipe[1]);
        in = inPipe[1];
        err = errPipe[0];
    }
    ~Sim() {
        if (in >= 0) close(in);
        if (err >= 0) close(err);
        // waitpid() with WNOHANG returns 0 only while the child still runs; one that has exited is
        // collected by this very call. The kill is for a test that stopped early or a child that
        // ignored the end of its input, so no process outlives its test.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Reads stderr until it holds `text`; false after the patience.
    bool stderrHas(const std::string& text) {
        const long long end = wallMs() + kPatienceMs;
        // The text is searched in everything read so far, so a message split over several reads is
        // found, and later checks can look at errText without reading again.
        while (errText.find(text) == std::string::npos) {
            pollfd p{err, POLLIN, 0};
            if (wallMs() > end || poll(&p, 1, 50) < 0) return false;
            if (!p.revents) continue;
            char buf[512];
            const ssize_t n = read(err, buf, sizeof buf);
            if (n <= 0) return false;
            errText.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Ends the input and waits for the exit status; -1 after the patience.
    int finish() {
        // Marking the descriptor as closed keeps the destructor from closing the same number
        // again, which might by then belong to another file.
        close(in);
        in = -1;
        const long long end = wallMs() + kPatienceMs;
        while (wallMs() < end) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Once collected, the process number may be reused, so it is forgotten here and
                // the destructor cannot signal a stranger.
                pid = -1;
                // Death by a signal also gives -1, so it cannot pass for a normal exit with status
                // 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            pollfd p{err, POLLIN, 0};
            poll(&p, 1, 20);
        }
        return -1;
    }
};

// Waits until the capture holds a record for which `match` is true.
bool captureHas(const std::string& path, const std::function<bool(const Bytes&)>& match) {
    const long long end = wallMs() + kPatienceMs;
    while (wallMs() < end) {
        std::vector<PcapRecord> records;
        // The program may be in the middle of writing, so an incomplete file is no failure, only a
        // reason to try again. Every try starts from an empty list and the whole file.
        if (readPcap(path, records))
            for (const auto& r : records)
                if (match(r.bytes)) return true;
        // poll() ignores a negative descriptor, so this is a plain pause of 20 ms between tries.
        pollfd none{-1, 0, 0};
        poll(&none, 1, 20);
    }
    return false;
}

TEST(VelmorSimNet, UnixLinkAndCaptureFromTheCommandLine) {
    const std::string dir = tempDir(), sock = dir + "/eth.sock", pcap = dir + "/frames.pcap";
    Sim sim({"--net", "unix:" + sock, "--pcap", pcap});
    ASSERT_GT(sim.pid, 0);
    // The announcement on stderr shows that the link is open; connecting before it could find no
    // socket at the path.
    ASSERT_TRUE(sim.stderrHas("velmor-sim: net: unix:" + sock + ", no client\n")) << sim.errText;
    const int client = connectUnix(sock);
    ASSERT_GE(client, 0) << "velmor-sim listens on " << sock;
    const Bytes request = arp(1, kBroadcast, kPeer, "10.0.2.2", {}, "10.0.2.15");
    // A zero-length message first: refused, and the connection stays.
    ASSERT_EQ(send(client, "", 0, 0), 0);
    ASSERT_EQ(send(client, request.data(), request.size(), 0), 42);
    EXPECT_TRUE(captureHas(pcap, [&](const Bytes& f) { return f == padded(request, 60); }));
    // The program has ended before tshark opens the capture, so the file no longer changes while
    // it is read.
    EXPECT_EQ(sim.finish(), 0) << sim.errText;
    close(client);
    if (haveTshark()) {
        const std::string out = run("/usr/bin/tshark -r " + pcap + " -Y arp 2>/dev/null");
        EXPECT_NE(out.find("Who has 10.0.2.15? Tell 10.0.2.2"), std::string::npos) << out;
    }
    std::system(("rm -rf " + dir).c_str());
}

TEST(VelmorSimNet, UserLinkForwardsAPortFromTheCommandLine) {
    const std::string dir = tempDir(), pcap = dir + "/frames.pcap";
    Sim sim({"--net", "user,hostfwd=tcp:127.0.0.1:0-:23", "--pcap", pcap});
    ASSERT_GT(sim.pid, 0);
    // This is the end of the forwarding line. Once it has arrived, the port number before it is
    // complete in errText and cannot be cut off in the middle of its digits.
    ASSERT_TRUE(sim.stderrHas(" to 10.0.2.15:23\n")) << sim.errText;
    EXPECT_NE(sim.errText.find("velmor-sim: net: user-mode, network 10.0.2.0/255.255.255.0"), std::string::npos);
    const int port = forwardedPort(sim.errText);
    ASSERT_GT(port, 0) << sim.errText;
    const int tcp = connectTcp(port);
    // The board's announcement at start-up told slirp where it is, so the
    // connection arrives as a SYN for port 23 with no ARP in between.
    EXPECT_TRUE(captureHas(pcap, [](const Bytes& f) {
        // Offsets for an IPv4 header of 20 bytes, which puts TCP at 34: protocol at 23,
        // destination address at 30, destination port at 36 and 37, flags at 47 with 0x02 for SYN.
        // The size test comes first and covers them all.
        return f.size() >= 54 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 6 &&
               ipAt(f, 30) == "10.0.2.15" && f[36] == 0 && f[37] == 23 && (f[47] & 0x02);
    }));
    close(tcp);
    EXPECT_EQ(sim.finish(), 0) << sim.errText;
    if (haveTshark()) {
        const std::string out = run("/usr/bin/tshark -r " + pcap + " 2>/dev/null");
        EXPECT_NE(out.find("ARP Announcement for 10.0.2.15"), std::string::npos) << out;
        EXPECT_NE(out.find("23 [SYN]"), std::string::npos) << out;
    }
    std::system(("rm -rf " + dir).c_str());
}

// The process itself starts, so the pid is valid; the refusal comes from the program, as a message
// on stderr and exit status 2.
TEST(VelmorSimNet, AMalformedNetIsRefusedAtStart) {
    Sim sim({"--net", "user,hostfwd=tcp:1.2.3.4"});
    ASSERT_GT(sim.pid, 0);
    EXPECT_TRUE(sim.stderrHas("velmor-sim: --net user: hostfwd wants")) << sim.errText;
    EXPECT_EQ(sim.finish(), 2);
}

}  // namespace
