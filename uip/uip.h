// A small TCP/IP stack for the board, offering the interface of uIP 0.9 that
// the frame path uses: one frame buffer shared by input and output, the
// packet processing entry, connection polling from a periodic timer, and a
// statistics record. ARP lives in uip_arp.h. Written for this board; the
// names follow the interface its callers expect.
#pragma once

#include <cstdint>

typedef std::uint8_t u8_t;
typedef std::uint16_t u16_t;
typedef std::uint32_t u32_t;
typedef u16_t uip_stats_t;

// Link level header (14) plus the largest IP packet the board takes.
constexpr int UIP_BUFSIZE = 1500;
constexpr int UIP_LLH_LEN = 14;
constexpr int UIP_CONNS = 4;  // TCP connections at once

// The frame buffer: a received frame is read into it from index 0; the
// stack leaves the frame to send in it (link level header, IP and TCP
// headers in the first 54 bytes, data from uip_appdata on).
extern u8_t uip_buf[UIP_BUFSIZE + 2];
extern u16_t uip_len;
extern u8_t* uip_appdata;

// uip_process flags
constexpr u8_t UIP_DATA = 1;   // a packet in uip_buf / uip_len
constexpr u8_t UIP_TIMER = 2;  // the periodic timer, for uip_conn
// (the connection uip_periodic names; uip_periodic is the way to call it)

// What the stack leaves to send is always whole in uip_buf, so uip_appdata
// is &uip_buf[UIP_LLH_LEN + 40] after uip_process and uip_periodic; during
// UIP_EV_NEWDATA it points at the received data.
// The IP address, netmask and gateway are the build settings of
// services/config.h (config::kIpAddr, kIpNetmask, kIpGateway).

void uip_init(void);
void uip_process(u8_t flag);
// The periodic timer (0.5 s): call for each connection 0..UIP_CONNS-1;
// afterwards a non-zero uip_len is a segment to send (after uip_arp_out).
void uip_periodic(int conn);
// Starts listening on a TCP port (host byte order); up to UIP_LISTENPORTS.
void uip_listen(u16_t port);
constexpr int UIP_LISTENPORTS = 2;

// TCP in short: passive opens only; one segment in flight per connection;
// a retransmission 1.5 s after sending, the wait doubling up to 24 s, and
// after 8 of them (5 for a SYN-ACK) the connection is given up with a RST;
// a zero window is probed the same way, but probes the peer answers do not
// count while the application holds the connection. TIME_WAIT lasts 60 s
// unless a new SYN of the same peer and port ends it, FIN_WAIT_2 at most as
// long. Initial sequence numbers are a clock term plus a keyed hash of the
// connection (RFC 6528; the key from services/entropy.h). A SYN takes a
// closed connection or one in TIME_WAIT; when there is none but some are
// half-open (a SYN flood), its SYN-ACK is a SYN cookie (RFC 4987) and
// nothing is kept: the peer's ACK opens the connection then, in the place
// of a half-open one if need be. With all established or closing, a SYN is
// dropped. On a
// listening port, a segment with neither SYN nor ACK, or a SYN with a FIN,
// is dropped. RFC 5961: a RST resets only at exactly the sequence expected,
// a RST elsewhere in the window, a SYN on a connection and an ACK outside
// [oldest unacknowledged - the peer's largest window, what we sent] get a
// challenge ACK (5 per timer period at most). A segment that starts before
// the sequence expected has its old part cut off; its ACK counts. Our MSS
// is 1446 (a full segment fills uip_buf); the peer's MSS is honoured down
// to 48. IP options are accepted and removed; urgent data is taken as
// ordinary data. Datagrams of other protocols get an ICMP protocol
// unreachable, UDP a port unreachable (2 per timer period at most); one
// for our address that came to a link broadcast or multicast address is
// dropped.

// The application interface. One application serves every connection (the
// telnet shell here): the stack calls it once per event, with the
// connection the event is for as the current one. During the call the
// application may queue data (uip_send) and close (uip_close); the stack
// keeps what was queued until the peer acknowledges it and retransmits it
// on its own, so the application never rebuilds old data.
enum : u8_t {
    UIP_EV_CONNECTED = 1,  // handshake done; the connection is the application's
    UIP_EV_NEWDATA,        // uip_datalen() bytes at uip_appdata, in order
    UIP_EV_ACKED,          // the peer took data: room in the send queue again
    UIP_EV_POLL,           // periodic timer (0.5 s), whether data is in flight or not
    UIP_EV_CLOSED,         // the peer closed its side (FIN): the application may still
                           // send, and closes (uip_close) when it is done
    UIP_EV_ABORTED,        // the peer reset it (RST): last event
    UIP_EV_TIMEDOUT,       // retransmissions exhausted; a RST went out: last event
};
typedef void (*uip_appcall_t)(u8_t event);
// The application for all listening ports (nullptr: none, connections are
// accepted and receive nothing).
void uip_setapp(uip_appcall_t app);
// In a call of the application: the current connection, 0..UIP_CONNS-1.
int uip_conn_id(void);
// In UIP_EV_NEWDATA: the number of bytes at uip_appdata.
u16_t uip_datalen(void);
// Queues len bytes on the current connection: 0, or -1 with nothing queued
// when they do not fit in what is left of the send queue (UIP_SENDQ bytes,
// freed as the peer acknowledges) or the connection is not the
// application's any more.
int uip_send(const void* data, u16_t len);
// Closes the current connection once its queued data is sent (FIN after
// it). The application gets no further events for it.
void uip_close(void);
// Bytes a connection can hold that the peer has not acknowledged yet.
constexpr int UIP_SENDQ = 128;

// Counters (they wrap at 65536).
// ip: recv every packet handed to uip_process(UIP_DATA); sent every packet
// the stack built; drop every packet dropped at the IP layer, which also
// counts its reason where there is one: vhlerr (version not 4, or header
// length below 20 bytes), hblenerr (a frame too short for an IP header,
// uip_len beyond uip_buf, or a header length beyond the frame), lblenerr
// (total length beyond the frame or below the header length), fragerr (a
// fragment: no reassembly here), chkerr (header checksum), protoerr
// (neither ICMP nor TCP). Packets not for our address, from a source that
// never sends (broadcast, multicast, loopback, ourselves), or that came to
// a link broadcast or multicast address count only in drop.
// icmp: recv, sent (echo replies and unreachables), drop (too short, bad
// checksum, or not an echo request), typeerr (not an echo request).
// tcp: recv, sent (RSTs included), drop (malformed, bad checksum, without
// ACK, a RST for nobody, a SYN without room, an ACK too old, a listening
// port's segment with neither SYN nor ACK), chkerr (bad checksum), ackerr
// (an ACK for data never sent), rst (RSTs sent), rexmit (segments sent
// again), syndrop (SYNs dropped for want of a connection: all of them are
// established or closing), synrst (SYNs to a port nobody listens on, each
// answered by a RST); syndrop also counts the ACKs of cookies that find
// every connection established or closing.
struct uip_stats {
    struct {
        uip_stats_t drop, recv, sent, vhlerr, hblenerr, lblenerr, fragerr, chkerr, protoerr;
    } ip;
    struct {
        uip_stats_t drop, recv, sent, typeerr;
    } icmp;
    struct {
        uip_stats_t drop, recv, sent, chkerr, ackerr, rst, rexmit, syndrop, synrst;
    } tcp;
};
extern struct uip_stats uip_stat;
