// The controller's I2C0 unit and the bus it drives.
//
// The unit sequences a master transfer as the silicon does: setting STA
// starts a start condition (or waits while the bus is busy), and each
// clearing of SI lets the next step run: address byte, data byte, repeated
// start or stop, chosen by I2DAT and the STA/STO/AA bits in force at that
// moment. A byte takes 9 SCL periods of virtual time, a start or stop one;
// the period is (I2SCLH + I2SCLL) peripheral clocks. I2STAT holds the
// status code while SI is set (0xF8 otherwise), and VIC source 9 is raised
// while SI is set and the unit is enabled. Slave mode is not modelled.
//
// The bus carries devices by address (the 8-bit form, R/W bit clear); a
// device may bridge to further buses (the bus switch), whose devices answer
// only while their branch is connected. Everything that happened on the
// wires is kept as a log for tests.
//
// Another master on the bus may win arbitration (a fault on demand): the
// unit loses it in the byte it sends (address or data), lets go of SCL and
// SDA at once, as the silicon does, and sets SI with status 0x38; nothing
// it sent reaches a device. The other master finishes its byte and sends
// a stop; until then the bus is busy and a start waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Gpio;
class Vic;

// A slave on the bus. The bus calls it only while it is fitted.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // A start (or repeated start) carried this device's address; read is the
    // R/W bit. True to acknowledge.
    virtual bool select(bool read) = 0;
    // A byte written while selected for writing. True to acknowledge.
    virtual bool writeByte(std::uint8_t byte) = 0;
    // A byte the master clocks in while selected for reading; ack tells
    // whether the master acknowledges it (asks for more).
    virtual std::uint8_t readByte(bool ack) = 0;
    // The transfer that selected this device ended in a stop.
    virtual void stop() {}
    // It ended otherwise: a repeated start, or the master gave up mid-way.
    virtual void abandon() {}
    // A bridge to further buses: the device answering address there, if any.
    virtual I2cDevice* downstream(std::uint8_t /*address*/) { return nullptr; }

    // Faults on demand. An absent device never acknowledges its address; a
    // device that NAKs data refuses (and does not take) every written byte.
    void setAbsent(bool absent) { absent_ = absent; }
    bool absent() const { return absent_; }
    void setNakData(bool nak) { nakData_ = nak; }
    bool nakData() const { return nakData_; }

private:
    bool absent_ = false;
    bool nakData_ = false;
};

// What the wires carried, in order.
struct I2cEvent {
    enum Kind { Start, RepeatedStart, Address, Write, Read, Stop, Abandon, ArbitrationLost };
    Time time;  // when it completed
    Kind kind;
    std::uint8_t byte;  // address byte (with R/W), data byte; 0 otherwise
    bool ack;           // the byte was acknowledged (by the slave, or for reads by the master)
};
std::string toString(const I2cEvent& e);

class I2cBus {
public:
    // address in 8-bit form (R/W bit clear).
    void attach(std::uint8_t address, I2cDevice& device);
    void detach(I2cDevice& device);
    // The device that answers address now, on this bus or behind a bridge;
    // null when none does (absent devices do not answer).
    I2cDevice* find(std::uint8_t address) const;

    // Fault: something holds SDA low. A start or stop cannot complete
    // until it is released.
    void holdSdaLow(bool held) { sdaHeld_ = held; }
    bool sdaHeldLow() const { return sdaHeld_; }
    // Fault: another master wins arbitration in the byte the unit sends
    // after `afterBytes` more (0: the next one), once.
    void loseArbitration(unsigned afterBytes = 0) { arbitrationIn_ = static_cast<int>(afterBytes); }
    void keepArbitration() { arbitrationIn_ = -1; }
    bool arbitrationLossPending() const { return arbitrationIn_ >= 0; }
    // For the unit, once per byte it sends: whether this one is lost.
    bool takeArbitration() { return arbitrationIn_ >= 0 && arbitrationIn_-- == 0; }

    // The log of the main bus (branches log nothing of their own).
    std::vector<I2cEvent>& log() { return log_; }
    void record(const I2cEvent& e) { log_.push_back(e); }

private:
    struct Slot {
        std::uint8_t address;
        I2cDevice* device;
    };
    std::vector<Slot> devices_;
    bool sdaHeld_ = false;
    int arbitrationIn_ = -1;
    std::vector<I2cEvent> log_;
};

class I2c : public Peripheral {
public:
    using PclkFn = std::function<std::uint32_t()>;
    I2c(Clock& clock, Vic& vic, Gpio& gpio, int vicSource, PclkFn pclk);
    const char* name() const override { return "I2C0"; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    I2cBus& bus() { return bus_; }
    // One SCL period at the current I2SCLH/I2SCLL and peripheral clock.
    Time sclPeriod() const;
    bool si() const { return si_; }

    // I2CONSET bits.
    static constexpr std::uint32_t AA = 0x04, SI = 0x08, STO = 0x10, STA = 0x20, I2EN = 0x40;

private:
    std::uint32_t conset() const;
    void proceed();
    void finish(Time after, std::uint8_t status);
    void tryStart();
    void tryStop();
    bool lostArbitration(std::uint8_t byte, Time byteTime);
    void reset();
    void updateIrq();
    bool pinsConnected() const;

    Clock& clock_;
    Vic& vic_;
    Gpio& gpio_;
    int source_;
    PclkFn pclk_;
    I2cBus bus_;

    bool en_ = false, sta_ = false, sto_ = false, si_ = false, aa_ = false;
    std::uint8_t status_ = 0xF8;  // code of the last completed step
    std::uint32_t dat_ = 0, adr_ = 0, sclh_ = 4, scll_ = 4;
    bool owned_ = false;         // we hold the bus (between our start and stop)
    bool stepRunning_ = false;   // a step is on the wires
    bool waitingStart_ = false;  // STA set, waiting for a free bus
    bool waitingStop_ = false;   // STO set, SDA held low
    bool reading_ = false;
    I2cDevice* selected_ = nullptr;
    Clock::EventId step_ = 0;
    Time busyUntil_ = 0;          // another master's transfer holds the bus
    Clock::EventId busyRetry_ = 0;  // a start waiting for it
};

// A plain register device (a sensor, say): 256 byte registers behind a
// register pointer that the first written byte sets; reads and further
// writes run on from it.
class I2cRegisterDevice : public I2cDevice {
public:
    bool select(bool read) override;
    bool writeByte(std::uint8_t byte) override;
    std::uint8_t readByte(bool ack) override;
    std::uint8_t& reg(std::uint8_t index) { return regs_[index]; }

private:
    std::uint8_t regs_[256] = {};
    std::uint8_t pointer_ = 0;
    bool first_ = false;
};

}  // namespace sim
