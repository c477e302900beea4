/*
 * Simulates the bootloader on a thread of its own. SimDevice keeps the shared results (received
 * image, memory, counters, commands, stray bytes, line settings, state) under one mutex and
 * notifies changed_ when some of them change, so the wait methods on other threads wake. start()
 * runs a Run on the thread, talking through a SimTransport: Run::main waits for the chosen start,
 * greets, then serves commands until a stop, a hang-up or silence, and goes back to the greeting
 * after the reset command. parseFault turns the --fault text into a Fault that bends one block of
 * the write-all sequence. The thread holds a reference to the transport, so stop(), which the
 * destructor also calls, must come before the transport goes away.
 */
#include "tools/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestrova::sim {

const char* const kDefaultKey = "R7M!_Q452908W6P_J5V";

namespace {

using Clock = std::chrono::steady_clock;

// Single bytes of the handshake: the greeting starts it, kAnswer is the tool's reply, the menu
// prompt follows either way, and kDone then kEnd close a write-all.
constexpr uint8_t kGreeting = 255;
constexpr uint8_t kMenuPrompt = 254;
constexpr uint8_t kAnswer = 0x55;
constexpr uint8_t kDone = 2;
constexpr uint8_t kEnd = 1;
// A restart needs the last eight bytes outside the protocol to equal this, in this order; see
// resetSeen.
constexpr uint8_t kResetCommand[8] = {0xFE, 0x0D, 'R', 'E', 'S', 'E', 'T', 0x0D};
// 1024 words of three bytes per frame; the check byte follows them.
constexpr std::size_t kDataBytes = 3072;

// Clamped at 0 once the deadline has passed, so a read given that time polls once and then reports
// a timeout.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Only a whole decimal number from 0 to 1000000 passes: "7" sets 7, while "", "7x" and "-1" fail
// and leave value as it was. The bound keeps the cast to int in range.
bool parseInt(const std::string& text, int& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > 1000000)
        return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace

// reject:K without a count: as long as the tool sends the block.
constexpr int kRejectAlways = 1 << 30;

// Matches the part before the first colon against the names; a fault without a value allows two
// parts, one with a value three. "garbage:9" gives block 9 and value 16, "garbage:9:4" gives value
// 4, while "hangup:3:1" and "bad-byte:7:300" fail. On failure fault is untouched and error holds
// the message.
bool parseFault(const std::string& text, Fault& fault, std::string& error) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        std::size_t colon = text.find(':', from);
        // For the last part colon is npos, and substr cuts the over-long count back to the end of
        // the text.
        parts.push_back(text.substr(from, colon - from));
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    struct Name {
        const char* name;
        Fault::Kind kind;
        int defaultValue;  // -1: takes no value
    };
    static const Name names[] = {
        {"bad-byte", Fault::Kind::BadByte, 5}, {"silent-after", Fault::Kind::SilentAfter, -1},
        {"repeat", Fault::Kind::Repeat, -1},   {"garbage", Fault::Kind::Garbage, 16},
        {"hangup", Fault::Kind::HangUp, -1},   {"reject", Fault::Kind::Reject, kRejectAlways},
    };
    for (const Name& n : names) {
        if (parts[0] != n.name)
            continue;
        Fault f;
        f.kind = n.kind;
        const std::size_t most = n.defaultValue < 0 ? 2 : 3;
        if (parts.size() < 2 || parts.size() > most || !parseInt(parts[1], f.block) ||
            f.block >= kBlocks) {
            error = "fault " + text + ": needs a block 0..244" +
                    (n.defaultValue < 0 ? "" : " and an optional value");
            return false;
        }
        // The default stands unless a third part replaces it; for faults without a value it stays
        // -1.
        f.value = n.defaultValue;
        if (parts.size() == 3 &&
            (!parseInt(parts[2], f.value) || (f.kind == Fault::Kind::BadByte && f.value > 255))) {
            error = "fault " + text + ": bad value";
            return false;
        }
        fault = f;
        return true;
    }
    error = "unknown fault " + text;
    return false;
}

// ---- the device's run on its thread

class SimDevice::Run {
  public:
    // Restart comes from the reset command and leads back to the greeting; Failed means a block
    // ran out of attempts, which commands() lives through; Silent and HungUp end the device's
    // service.
    enum class Result { Ok, Timeout, Stop, Failed, Silent, HungUp, Restart };

    Run(SimDevice& device, SimTransport& transport)
        : d_(device), t_(transport), o_(device.options_) {
        // At 708923 baud this is 11e9 / 708923, about 15516 ns a byte; a paceBaud of 0 is taken as
        // 1 so there is no division by zero.
        byteTime_ = std::chrono::nanoseconds(11'000'000'000LL / (o_.paceBaud ? o_.paceBaud : 1));
    }

    // Loops only on Restart, after restartDelayMs; any other result of commands() ends the run,
    // Silent first passing through stayQuiet until a stop.
    void main() {
        Result r = waitForStart();
        while (r != Result::Stop) {
            r = greet();
            if (r == Result::Stop)
                break;
            r = commands();
            if (r == Result::Restart) {
                if (sleepMs(o_.restartDelayMs))
                    continue;
                break;
            }
            if (r == Result::Silent)
                r = stayQuiet();
            break;
        }
        // A HungUp already set by receiveBlock is kept rather than overwritten with Stopped.
        if (r == Result::HungUp) {
            setState(State::HungUp);
        } else if (d_.state() != State::HungUp) {
            setState(State::Stopped);
        }
    }

  private:
    bool stopping() const { return d_.stopping_.load(); }

    // Wakes at least every 10 ms to look at the stop flag; false means a stop was asked, and
    // callers then return Stop.
    bool sleepMs(int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!stopping()) {
            const auto now = Clock::now();
            if (now >= until)
                return true;
            std::this_thread::sleep_until(std::min(until, now + std::chrono::milliseconds(10)));
        }
        return false;
    }

    // Every wait here also ends on a stop. With OnOpen the line settings are recorded while it
    // polls, so the tool's first settings are reported even before the greeting.
    Result waitForStart() {
        switch (o_.start) {
            case StartMode::Now:
                break;
            case StartMode::AfterDelay:
                if (!sleepMs(o_.startDelayMs))
                    return Result::Stop;
                break;
            case StartMode::OnOpen:
                while (!t_.peerOpen()) {
                    watchSettings();
                    if (!sleepMs(5))
                        return Result::Stop;
                }
                // A greeting sent before the tool made the line raw would be echoed back or
                // held in canonical input.
                {
                    auto until = Clock::now() + std::chrono::milliseconds(o_.openSettleMs);
                    LineSettings now;
                    // Leaves as soon as the line is raw, the settle time is over or the settings
                    // cannot be read.
                    while (Clock::now() < until && t_.lineSettings(now) && !now.raw) {
                        watchSettings();
                        if (!sleepMs(2))
                            return Result::Stop;
                    }
                    watchSettings();
                }
                // Switched on a moment after the port was chosen, as a user does: a greeting
                // in the very instant of the open could meet the tool still setting the port up.
                if (!sleepMs(o_.powerOnDelayMs))
                    return Result::Stop;
                break;
            case StartMode::OnDemand:
                while (!d_.powerOn_.load()) {
                    if (!sleepMs(5))
                        return Result::Stop;
                }
                break;
        }
        setState(State::Running);
        return Result::Ok;
    }

    // Notifies so waitForState and waitDone on other threads see the change.
    void setState(State s) {
        std::lock_guard<std::mutex> lock(d_.mutex_);
        d_.state_ = s;
        d_.changed_.notify_all();
    }

    // Appends only a setting that differs from the last one, so the list is the sequence of
    // changes; baud_ is updated on every call, for recordOutside.
    void watchSettings() {
        LineSettings now;
        if (!t_.lineSettings(now))
            return;
        baud_ = now.baud;
        std::lock_guard<std::mutex> lock(d_.mutex_);
        if (d_.settings_.empty() || d_.settings_.back() != now) {
            d_.settings_.push_back(now);
            d_.changed_.notify_all();
        }
    }

    // next is when the line will be free again; each call moves it n byte times ahead and waits
    // for it, so at 15516 ns a byte, 64 bytes move it about 0.99 ms. Without pacing nothing waits.
    void pace(Clock::time_point& next, std::size_t n) {
        if (!o_.pace)
            return;
        auto now = Clock::now();
        if (!o_.paceSpin) {
            // Many devices in one process: sleep only. Bytes handled right after this
            // schedule's last wake-up continue its time, so the sleeps' overshoots do not add
            // up; after a real pause (the peer was quiet) the line starts again from now.
            Clock::time_point& woke = &next == &txNext_ ? txWoke_ : rxWoke_;
            if (next < now && now - woke > std::chrono::microseconds(200))
                next = now;
            next += byteTime_ * static_cast<long long>(n);
            std::this_thread::sleep_until(next);
            woke = Clock::now();
            return;
        }
        // A schedule that has fallen behind starts again from now, so idle time is not paid back
        // as a burst of fast bytes.
        if (next < now)
            next = now;
        next += byteTime_ * static_cast<long long>(n);
        // Sleep most of the way and spin the rest: a sleep overshoots by tens of microseconds,
        // and over the several reads of 245 frames that would add a visible share to the line
        // time the device is meant to model.
        std::this_thread::sleep_until(next - std::chrono::microseconds(200));
        while (Clock::now() < next) {
        }
    }

    Result send(const uint8_t* data, std::size_t n) {
        // With pacing the data goes in pieces of 64 bytes, so a stop is seen and the time is kept
        // between them; a failed write is reported as Timeout.
        const std::size_t chunk = o_.pace ? 64 : n;
        for (std::size_t at = 0; at < n; at += chunk) {
            if (stopping())
                return Result::Stop;
            std::size_t part = n - at < chunk ? n - at : chunk;
            if (t_.write(data + at, part) != SimTransport::Status::Ok)
                return Result::Timeout;
            pace(txNext_, part);
        }
        return Result::Ok;
    }
    Result sendByte(uint8_t b) { return send(&b, 1); }

    // One byte within timeoutMs. A port the tool has closed reads as silence.
    Result readByte(uint8_t& b, int timeoutMs) {
        // Bytes left over from an earlier read are served first; the transport is read only when
        // that buffer is empty, up to 4096 bytes at once.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pendingAt_ == pendingEnd_) {
            if (stopping())
                return Result::Stop;
            watchSettings();
            int slice = remainingMs(deadline);
            // At most 10 ms per read, so the stop flag and the line settings are looked at that
            // often.
            if (slice > 10)
                slice = 10;
            std::size_t got = 0;
            auto s = t_.read(pending_, sizeof pending_, got, slice);
            if (s == SimTransport::Status::Ok) {
                // The line as it is when the bytes are taken: the tool sets the line before it
                // writes, so these are the settings they came at, whenever the poll above last
                // looked.
                watchSettings();
                pendingAt_ = 0;
                pendingEnd_ = got;
                pace(rxNext_, got);
                break;
            }
            // Waits out the slice instead of trying again at once, at least 1 ms when the deadline
            // is near.
            if (s == SimTransport::Status::Closed)
                sleepMs(slice > 0 ? slice : 1);
            if (Clock::now() >= deadline)
                return Result::Timeout;
        }
        b = pending_[pendingAt_++];
        return Result::Ok;
    }

    // Bytes that arrive within ms are dropped, so a late frame does not run into the next one.
    Result drain(int ms) {
        // Each byte starts the wait anew, so it ends only after ms without a byte; that timeout is
        // the normal end and counts as Ok.
        uint8_t b;
        Result r;
        while ((r = readByte(b, ms)) == Result::Ok) {
        }
        return r == Result::Stop ? r : Result::Ok;
    }

    // tail_ keeps the last eight such bytes, oldest first: after FE 0D 'R' 'E' 'S' 'E' 'T' 0D it
    // equals kResetCommand.
    void recordOutside(uint8_t b) {
        {
            std::lock_guard<std::mutex> lock(d_.mutex_);
            d_.outside_.push_back({b, baud_});
        }
        std::memmove(tail_, tail_ + 1, sizeof tail_ - 1);
        tail_[sizeof tail_ - 1] = b;
        tailCount_++;
    }

    // tailCount_ keeps a tail_ that still holds its starting zeros from matching.
    bool resetSeen() const {
        return tailCount_ >= sizeof tail_ && std::memcmp(tail_, kResetCommand, sizeof tail_) == 0;
    }

    // Bytes other than kAnswer before greetAnswerMs ends are kept as outside the protocol; with no
    // answer at all the menu prompt is still sent.
    Result greet() {
        Result r = sendByte(kGreeting);
        if (r == Result::Stop)
            return r;
        auto deadline = Clock::now() + std::chrono::milliseconds(o_.greetAnswerMs);
        for (;;) {
            uint8_t b;
            r = readByte(b, remainingMs(deadline));
            if (r == Result::Stop)
                return r;
            if (r == Result::Timeout)
                break;
            if (b == kAnswer) {
                std::lock_guard<std::mutex> lock(d_.mutex_);
                d_.greetingAnswered_ = true;
                break;
            }
            recordOutside(b);
        }
        r = sendByte(kMenuPrompt);
        return r == Result::Stop ? r : Result::Ok;
    }

    void noteCommand(uint8_t c) {
        std::lock_guard<std::mutex> lock(d_.mutex_);
        d_.commands_.push_back(c);
    }

    // Reads in 50 ms steps so a stop is seen; a stray kAnswer is passed over, and a write-all that
    // ran out of attempts leaves the device serving further commands.
    Result commands() {
        for (;;) {
            uint8_t b;
            Result r = readByte(b, 50);
            if (r == Result::Stop)
                return r;
            if (r == Result::Timeout)
                continue;
            switch (b) {
                case kAnswer:
                    break;
                case 0xA1:
                    noteCommand(b);
                    r = writeAll();
                    if (r != Result::Ok && r != Result::Failed)
                        return r;
                    break;
                case 0xA2:
                    noteCommand(b);
                    // The tool waits for one byte after "Read all".
                    if (sendByte(0) == Result::Stop)
                        return Result::Stop;
                    break;
                case 0xA3:
                case 0xA4: {
                    noteCommand(b);
                    uint8_t blockByte;
                    // A command whose block byte does not come within a second is dropped.
                    r = readByte(blockByte, 1000);
                    if (r == Result::Stop)
                        return r;
                    if (r != Result::Ok)
                        break;
                    // The block byte counts down: 255 is block 0, 11 is block 244.
                    const int block = 255 - blockByte;
                    r = b == 0xA3 ? writeSingle(block) : sendBlock(block);
                    if (r == Result::Stop || r == Result::HungUp)
                        return r;
                    break;
                }
                default:
                    recordOutside(b);
                    // The reset command's bytes land here since none of them is a command byte;
                    // clearing tailCount_ makes the next restart need all eight bytes again.
                    if (resetSeen()) {
                        std::lock_guard<std::mutex> lock(d_.mutex_);
                        d_.resets_++;
                        tailCount_ = 0;
                        return Result::Restart;
                    }
                    break;
            }
        }
    }

    bool faultAt(Fault::Kind kind, int block) const {
        return o_.fault.kind == kind && o_.fault.block == block;
    }

    // Faults act before their block is asked for: bad-byte sends its value, garbage its bytes.
    // rejectsLeft_ is filled anew for each write-all.
    Result writeAll() {
        setState(State::Running);
        bool repeated = false;
        rejectsLeft_ = o_.fault.value;
        for (int block = 0; block < kBlocks; ++block) {
            if (faultAt(Fault::Kind::BadByte, block) &&
                sendByte(static_cast<uint8_t>(o_.fault.value)) == Result::Stop)
                return Result::Stop;
            if (faultAt(Fault::Kind::Garbage, block)) {
                // A fixed seed, so every run sends the same bytes, each from 3 to 10, taken from
                // the bits above the low sixteen of each step.
                uint32_t seed = 12345;
                for (int i = 0; i < o_.fault.value; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    if (sendByte(static_cast<uint8_t>(3 + (seed >> 16) % 8)) == Result::Stop)
                        return Result::Stop;
                }
            }
            Result r = receiveBlock(block);
            if (r != Result::Ok)
                return r;
            // Only the first time the block is reached in this write-all.
            if (faultAt(Fault::Kind::Repeat, block) && !repeated) {
                repeated = true;
                r = receiveBlock(block);
                if (r != Result::Ok)
                    return r;
            }
            if (faultAt(Fault::Kind::SilentAfter, block)) {
                setState(State::Silent);
                return Result::Silent;
            }
        }
        if (sendByte(kDone) == Result::Stop || sendByte(kEnd) == Result::Stop)
            return Result::Stop;
        setState(State::Done);
        return Result::Ok;
    }

    // One block, then kDone without kEnd.
    Result writeSingle(int block) {
        Result r = receiveBlock(block);
        if (r != Result::Ok)
            return r;
        return sendByte(kDone) == Result::Stop ? Result::Stop : Result::Ok;
    }

    // Asks for one block until a whole frame with a matching check byte arrives.
    Result receiveBlock(int block) {
        // Each attempt sends the block byte and waits up to frameTimeoutMs for the frame; a short
        // frame or one acceptFrame refuses uses an attempt, and after retries attempts the state
        // becomes Failed.
        for (int attempt = 0; attempt < o_.retries; ++attempt) {
            if (sendByte(static_cast<uint8_t>(255 - block)) == Result::Stop)
                return Result::Stop;
            std::size_t got = 0;
            const bool hangUp = faultAt(Fault::Kind::HangUp, block);
            // With the hang-up fault only a third of the frame is read before the line is dropped.
            const std::size_t want = hangUp ? kFrameBytes / 3 : kFrameBytes;
            auto deadline = Clock::now() + std::chrono::milliseconds(o_.frameTimeoutMs);
            while (got < want) {
                Result r = readByte(frame_[got], remainingMs(deadline));
                if (r == Result::Stop)
                    return r;
                if (r != Result::Ok)
                    break;
                ++got;
            }
            if (hangUp) {
                t_.hangUp();
                setState(State::HungUp);
                return Result::HungUp;
            }
            if (got < kFrameBytes) {
                std::lock_guard<std::mutex> lock(d_.mutex_);
                d_.shortFrames_++;
                continue;
            }
            if (!acceptFrame(block)) {
                {
                    // Not held while draining: reading the line takes the same lock.
                    std::lock_guard<std::mutex> lock(d_.mutex_);
                    d_.badFrames_++;
                }
                // Late bytes of the refused frame are dropped so they are not taken for the start
                // of the next one.
                if (drain(20) == Result::Stop)
                    return Result::Stop;
                continue;
            }
            // A device that does not give up on a block it refuses: the tool must.
            if (faultAt(Fault::Kind::Reject, block) && rejectsLeft_ > 0) {
                --rejectsLeft_;
                // A refused good frame does not use up an attempt, so with the default count the
                // block is asked for again for as long as the tool keeps sending it.
                --attempt;
                continue;
            }
            return Result::Ok;
        }
        setState(State::Failed);
        return Result::Failed;
    }

    // Unscrambles with key byte i mod key length (not at all with an empty key); 0x55 XOR all 3072
    // data bytes must equal the byte after them. A good frame fills the block in image_ and
    // memory_, three bytes per four-byte word: plain 0..2 go to 0..2, plain 3..5 to 4..6, each
    // fourth byte 0.
    bool acceptFrame(int block) {
        uint8_t plain[kFrameBytes];
        const std::string& key = o_.key;
        for (std::size_t i = 0; i < kFrameBytes; ++i)
            plain[i] =
                key.empty() ? frame_[i] : frame_[i] ^ static_cast<uint8_t>(key[i % key.size()]);
        uint8_t check = 0x55;
        for (std::size_t i = 0; i < kDataBytes; ++i) check ^= plain[i];
        if (check != plain[kDataBytes])
            return false;
        if (block < 0 || block >= kBlocks)
            return true;  // nowhere to keep it
        std::lock_guard<std::mutex> lock(d_.mutex_);
        uint8_t* image = d_.image_.data() + static_cast<std::size_t>(block) * kBlockImageBytes;
        uint8_t* memory = d_.memory_.data() + static_cast<std::size_t>(block) * kBlockImageBytes;
        for (std::size_t w = 0; w < 1024; ++w) {
            for (std::size_t j = 0; j < 3; ++j) {
                image[4 * w + j] = plain[3 * w + j];
                memory[4 * w + j] = plain[3 * w + j];
            }
            image[4 * w + 3] = 0;
            memory[4 * w + 3] = 0;
        }
        // Wakes waitForBlocks on other threads.
        d_.blocks_++;
        d_.changed_.notify_all();
        return true;
    }

    // A block of the device's memory, framed and scrambled as the tool frames its blocks.
    Result sendBlock(int block) {
        // The reverse of acceptFrame: three bytes of each stored word, then the check byte, then
        // the key over the whole frame.
        uint8_t out[kFrameBytes];
        {
            std::lock_guard<std::mutex> lock(d_.mutex_);
            for (std::size_t w = 0; w < 1024; ++w) {
                for (std::size_t j = 0; j < 3; ++j) {
                    out[3 * w + j] =
                        block < kBlocks
                            ? d_.memory_[static_cast<std::size_t>(block) * kBlockImageBytes +
                                         4 * w + j]
                            : 0xFF;  // beyond the memory: erased flash
                }
            }
        }
        uint8_t check = 0x55;
        for (std::size_t i = 0; i < kDataBytes; ++i) check ^= out[i];
        out[kDataBytes] = check;
        if (!o_.key.empty())
            for (std::size_t i = 0; i < kFrameBytes; ++i)
                out[i] ^= static_cast<uint8_t>(o_.key[i % o_.key.size()]);
        return send(out, kFrameBytes);
    }

    // After falling silent it still takes the tool's bytes, as a stuck device would.
    Result stayQuiet() {
        // Ends only on a stop; the bytes it reads are neither answered nor recorded.
        uint8_t b;
        while (readByte(b, 50) != Result::Stop) {
        }
        return Result::Stop;
    }

    SimDevice& d_;
    SimTransport& t_;
    const SimOptions& o_;
    std::chrono::nanoseconds byteTime_;
    Clock::time_point txNext_{};
    Clock::time_point rxNext_{};
    Clock::time_point txWoke_{};  // when each schedule's last sleep ended (paceSpin off)
    Clock::time_point rxWoke_{};
    // pending_ holds bytes read but not yet handed out; pendingAt_ up to pendingEnd_ is the unread
    // part.
    uint8_t pending_[4096];
    std::size_t pendingAt_ = 0;
    std::size_t pendingEnd_ = 0;
    uint8_t frame_[kFrameBytes];
    uint32_t baud_ = 0;
    // The last eight bytes outside the protocol, compared with kResetCommand.
    uint8_t tail_[sizeof kResetCommand] = {};
    std::size_t tailCount_ = 0;
    int rejectsLeft_ = 0;  // good frames of the reject fault's block still to refuse
};

// ---- the device object

SimDevice::SimDevice(SimOptions options)
    : options_(std::move(options)), image_(kImageBytes, 0), memory_(kImageBytes, 0) {}

// Joins the thread before the fields it uses are destroyed.
SimDevice::~SimDevice() {
    stop();
}

// stop() first joins a thread from an earlier start, so only one runs at a time; the transport
// must stay alive until the next stop.
void SimDevice::start(SimTransport& transport) {
    stop();
    stopping_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::Idle;
    }
    thread_ = std::thread([this, &transport] { run(transport); });
}

void SimDevice::run(SimTransport& transport) {
    Run run(*this, transport);
    run.main();
}

void SimDevice::stop() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

void SimDevice::powerOn() {
    powerOn_ = true;
}

// Copies at most the memory's size; a shorter image leaves the rest of the memory as it was.
void SimDevice::setMemory(const std::vector<uint8_t>& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = image.size() < memory_.size() ? image.size() : memory_.size();
    std::copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n), memory_.begin());
}

// Wakes when acceptFrame counts a block; false when timeoutMs passes first.
bool SimDevice::waitForBlocks(int n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return blocks_ >= n; });
}

bool SimDevice::waitDone(int timeoutMs) const {
    return waitForState(State::Done, timeoutMs);
}

bool SimDevice::waitForState(State state, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return state_ == state; });
}

// Only the last recorded setting is compared, not earlier ones.
bool SimDevice::waitForLineSettings(const std::string& text, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !settings_.empty() && settings_.back().text() == text; });
}

SimDevice::State SimDevice::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// A copy taken under the lock, as the getters below also return.
std::vector<uint8_t> SimDevice::receivedImage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

int SimDevice::blocksReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
}

int SimDevice::badFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return badFrames_;
}

int SimDevice::shortFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shortFrames_;
}

int SimDevice::resets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

bool SimDevice::greetingAnswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return greetingAnswered_;
}

std::vector<uint8_t> SimDevice::commandsSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<OutsideByte> SimDevice::bytesOutsideProtocol() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outside_;
}

std::vector<LineSettings> SimDevice::lineSettingsSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

}  // namespace kestrova::sim
