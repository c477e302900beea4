#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim_transport.h"

// A stand-in for the Kestrova device's serial bootloader, for tests and for trying the tool
// without hardware. Its frame handling is written apart from the tool's own code on purpose: a
// peer that shared that code would agree with its mistakes.
namespace kestrova::sim {

constexpr int kBlocks = 245;                    // the device asks for blocks 0..244
constexpr std::size_t kBlockImageBytes = 4096;  // 1024 words of 4 bytes
constexpr std::size_t kImageBytes = kBlocks * kBlockImageBytes;
constexpr std::size_t kFrameBytes = 3073;
constexpr uint32_t kLineBaud = 708923;
extern const char* const kDefaultKey;

enum class StartMode {
    Now,     // greet as soon as it runs
    OnOpen,  // greet when the tool has opened the port and made it raw (or after openSettleMs)
    AfterDelay,
    OnDemand,  // greet when powerOn() is called
};

struct Fault {
    enum class Kind {
        None,
        BadByte,      // before asking for block k, sends a byte without meaning (value `value`)
        SilentAfter,  // after the frame of block k, sends nothing more
        Repeat,       // asks for block k twice
        Garbage,      // before asking for block k, sends `value` bytes from 3..10
        HangUp,       // hangs up in the middle of the frame of block k
        Reject,       // refuses a good frame of block k `value` times, asking again each time
    };
    Kind kind = Kind::None;
    int block = 0;
    int value = 0;
};

// "bad-byte:K[:V]", "silent-after:K", "repeat:K", "garbage:K[:N]", "hangup:K",
// "reject:K[:N]".
bool parseFault(const std::string& text, Fault& fault, std::string& error);

struct SimOptions {
    std::string key = kDefaultKey;
    bool pace = false;  // both directions at the line rate, 11 bit times a byte
    uint32_t paceBaud = kLineBaud;
    // Spin the last moments of each paced step for exact timing; without it the device only
    // sleeps, so many devices can share a few cores (a step may then end late, and a pause of
    // the peer shorter than 200 us may go uncounted).
    bool paceSpin = true;
    StartMode start = StartMode::Now;
    int startDelayMs = 0;
    Fault fault;
    int openSettleMs = 500;     // longest wait for raw mode after the port was opened
    int powerOnDelayMs = 50;    // then the device is switched on and greets
    int greetAnswerMs = 500;    // how long it waits for 0x55 before the menu prompt
    int frameTimeoutMs = 2000;  // a frame not complete by then counts as short
    int retries = 3;            // requests of one block before the write is given up
    int restartDelayMs = 100;   // after the reset command, before greeting again
};

struct OutsideByte {
    uint8_t value;
    uint32_t baud;  // line rate in force when it was read, 0 when unknown
};

// The device. It runs on its own thread between start() and stop(); every query is safe from
// any thread.
class SimDevice {
  public:
    enum class State { Idle, Running, Done, Failed, Silent, HungUp, Stopped };

    explicit SimDevice(SimOptions options = {});
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    void start(int fd);  // on a pseudo-terminal master (POSIX systems only)
    void start(SimTransport& transport);
    void stop();
    void powerOn();

    // Memory served by a single-block read; starts as zeros, written blocks update it.
    void setMemory(const std::vector<uint8_t>& image);

    bool waitForBlocks(int n, int timeoutMs) const;
    bool waitDone(int timeoutMs) const;  // a whole write was answered with 2 and 1
    bool waitForState(State state, int timeoutMs) const;
    // Until the line settings last seen read as `text` ("708923 8N2"). The device looks at the
    // line whenever it reads, and at least every 10 ms while it waits for bytes; a test that
    // changes the line waits here before it asks what the device saw.
    bool waitForLineSettings(const std::string& text, int timeoutMs) const;

    State state() const;
    std::vector<uint8_t> receivedImage() const;  // 245 blocks, fourth byte of each word 0
    int blocksReceived() const;                  // good frames taken
    int badFrames() const;                       // check byte wrong
    int shortFrames() const;                     // not complete in time
    int resets() const;                          // reset commands seen
    bool greetingAnswered() const;               // 0x55 came after the greeting
    std::vector<uint8_t> commandsSeen() const;   // A1..A4 in the order received
    std::vector<OutsideByte> bytesOutsideProtocol() const;
    std::vector<LineSettings> lineSettingsSeen() const;  // each change, oldest first

  private:
    class Run;
    void run(SimTransport& transport);

    const SimOptions options_;
    std::unique_ptr<SimTransport> ownTransport_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> powerOn_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_ = State::Idle;
    std::vector<uint8_t> image_;
    std::vector<uint8_t> memory_;
    int blocks_ = 0;
    int badFrames_ = 0;
    int shortFrames_ = 0;
    int resets_ = 0;
    bool greetingAnswered_ = false;
    std::vector<uint8_t> commands_;
    std::vector<OutsideByte> outside_;
    std::vector<LineSettings> settings_;
};

}  // namespace kestrova::sim
