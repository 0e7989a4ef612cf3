// The virtual board's Ethernet to the outside world: a cable on switch
// port 0 whose other end is
//   - "user[,OPTION...]": user-mode networking on libslirp, as QEMU's
//     -netdev user: a virtual network with a host that reaches the real
//     network, and ports of this machine forwarded to the board. By
//     default the network is the board's build settings (VELMOR_IP_ADDR,
//     _NETMASK, _GATEWAY in services/config.h: 10.0.2.15/24, the host at
//     the gateway 10.0.2.2), QEMU's own. Options:
//       hostfwd=[tcp|udp]:[HOSTADDR]:HOSTPORT-[GUESTADDR]:GUESTPORT
//                      (repeatable; HOSTADDR empty: every address of this
//                      machine; GUESTADDR empty: the board's address;
//                      HOSTPORT 0: a free port, which describe() names)
//       net=ADDR[/MASK]  another virtual network (MASK a prefix length or
//                      a dotted mask); host and board then default to .2
//                      and .15 of it
//       host=ADDR       the host's address on it
//       dhcpstart=ADDR  the board's address; slirp's DHCP and DNS stay
//                      off, the board's address is static
//       restrict=on|off  on: the board reaches nothing but the forwarded
//                      connections (default off)
//       mtu=N           largest IP packet slirp sends the board (default
//                      1480, so that a frame padded to the CPU port's
//                      8-byte blocks still fits a 1502-byte frame buffer)
//   - "unix:PATH": a Unix SOCK_SEQPACKET socket the board listens on (PATH
//     unlinked first); each message is one Ethernet frame without check
//     sequence, in both directions (a zero-length message is refused as a
//     runt frame and counted; the client stays). One client at a time: a
//     second one is closed at once. For test harnesses (scapy).
// The cable is plugged when the link opens.
//
// Everything runs on the caller's thread: the program's event loop calls
// prepare() (descriptors to watch, timeout), poll(), dispatch() (what is
// ready; frames from outside go into the switch), and flush() after the
// board has run (frames the board sent go out). Slirp keeps its timers in
// wall-clock time: the loop paces the board to real time while it waits.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Board;

class NetLink {
public:
    static constexpr int kPort = 0;
    // Frames from the board waiting to go out; more are dropped.
    static constexpr std::size_t kOutQueue = 512;

    // Opens the link the option names; nullptr with a message when it is
    // malformed or cannot be set up (a forwarded port taken, say).
    static std::unique_ptr<NetLink> open(Board& board, const std::string& option, std::string& error);
    virtual ~NetLink();
    NetLink(const NetLink&) = delete;
    NetLink& operator=(const NetLink&) = delete;

    // Appends the descriptors to watch; may shorten timeoutMs.
    virtual void prepare(std::vector<pollfd>& fds, int& timeoutMs) = 0;
    // After poll() on the descriptors prepare() appended.
    virtual void dispatch(const std::vector<pollfd>& fds) = 0;
    // Hands what the board sent to the outside.
    virtual void flush() = 0;
    // flush, prepare, poll for at most timeoutMs, dispatch: one turn.
    void service(int timeoutMs);

    // What the link is, for people (one or more lines ending in '\n').
    virtual std::string describe() const = 0;

    struct Counters {
        std::uint64_t toBoard = 0;     // frames handed to the switch
        std::uint64_t refused = 0;     // ... that the switch refused (no link, size)
        std::uint64_t fromBoard = 0;   // frames the board sent out
        std::uint64_t outDropped = 0;  // ... dropped (queue full, no client, socket full)
    };
    const Counters& counters() const { return counters_; }

protected:
    explicit NetLink(Board& board);
    // A frame from outside into switch port 0.
    void toBoard(const std::vector<std::uint8_t>& frame);
    // Frames the board sent since the last call.
    std::deque<std::vector<std::uint8_t>> takeOutgoing();

    Board& board_;
    Counters counters_;

private:
    int listener_ = 0;
    std::deque<std::vector<std::uint8_t>> out_;
};

}  // namespace sim
