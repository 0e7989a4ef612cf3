// GDB's remote serial protocol over TCP, for the emulated core: one client
// at a time, all-stop, no threads. The registers are r0-r15 and cpsr, as a
// target description (org.gnu.gdb.arm.core) tells gdb.
//
// The stub only speaks the protocol; the core it debugs is a GdbTarget,
// which decides what stopping, resuming and a memory access mean.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class GdbTarget {
public:
    // r0-r15 are 0-15, cpsr is 16.
    static constexpr int kRegisters = 17;

    virtual std::uint32_t readRegister(int n) = 0;
    virtual void writeRegister(int n, std::uint32_t value) = 0;
    // A prefix of the range may be readable: the bytes read (0: none).
    virtual std::size_t readMemory(std::uint32_t addr, std::uint8_t* out, std::size_t n) = 0;
    virtual bool writeMemory(std::uint32_t addr, const std::uint8_t* data, std::size_t n) = 0;
    virtual bool setBreakpoint(std::uint32_t addr, bool on) = 0;
    // gdb's "monitor" commands: false if unknown; `out` is printed by gdb.
    virtual bool command(const std::string& line, std::string& out) = 0;

protected:
    ~GdbTarget() = default;
};

class GdbStub {
public:
    enum class Resume { Continue, Step, Detach, Kill };
    // Signal numbers of the stop replies (gdb's own numbering).
    static constexpr int kSigInt = 2, kSigTrap = 5, kSigBus = 10, kSigSegv = 11;

    GdbStub() = default;
    ~GdbStub();
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    // Listens on tcp:HOST:PORT; port 0 takes a free one. Says where on
    // stderr.
    bool listen(const std::string& where, std::string& error);
    std::uint16_t port() const { return port_; }
    bool connected() const { return client_ >= 0; }
    // What to poll for gdb's next move while the core waits (its
    // connection, else the listening socket); the core's next run sees it.
    int fd() const { return client_ >= 0 ? client_ : listen_; }
    // Host time spent with the core stopped for gdb (serving it, or waiting
    // for it to connect): what a pacing to the wall clock leaves out.
    std::chrono::steady_clock::duration stoppedTime() const { return stopped_; }

    // Blocks until a gdb connects (if none is).
    void waitForClient();
    // Serves gdb while the core is stopped with `signal`, until it resumes
    // the core, detaches, kills it or goes away (Detach). If gdb is waiting
    // for the core to stop, the stop reply goes out first, after `message`
    // for gdb's console, if any.
    Resume serve(GdbTarget& target, int signal, const std::string& message = {});
    // While the core runs: true when it should stop for gdb (Ctrl-C from
    // gdb, a new gdb connected) or gdb went away (serve then says Detach).
    bool pollStop();

private:
    bool readByte(char& c);
    bool readPacket(std::string& packet);
    bool sendPacket(const std::string& data);
    void dropClient();
    std::string handle(GdbTarget& target, const std::string& packet, Resume& resume, bool& resumed);
    std::string stopReply() const;

    int listen_ = -1, client_ = -1;
    std::uint16_t port_ = 0;
    bool ackMode_ = true;
    bool running_ = false;  // gdb resumed the core and waits for its stop
    bool fresh_ = false;    // a gdb connected since the last stop
    int signal_ = kSigTrap;
    std::string in_;        // bytes read but not used yet
    std::size_t inAt_ = 0;
    std::chrono::steady_clock::duration stopped_{};
    std::chrono::steady_clock::time_point polled_{};  // the socket last looked at
};

}  // namespace sim
