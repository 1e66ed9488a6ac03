/*
 * Implements the KSXA_* C entry points over one process-wide State guarded by a single mutex, so
 * the receiver under test gets scripted answers while the test steers and inspects them through
 * the fake:: functions. A test calls reset, sets result codes and queues RecvStep and ProcessStep
 * entries. Each KSXA_Recv call then pops one step, or follows the Idle mode once the queue is
 * empty, and hands out consecutive word numbers from nextWord. KSXA_ProcessData turns those
 * numbers back into sample values. Start, Stop, SetADC, Recv and ProcessData calls are counted or
 * logged, and the condition variable lets a test wait for a held Recv and then free it with
 * release.
 */
#include "fakeksxa.h"

#include "ksxaapi.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

struct ProcessStep
{
    int rc;
    int countOut;
};

// Holds the answers the test sets (result codes, channel rate, idle mode, scripts), the records
// the fake writes (call counts, recvCalls, events, held) and nextWord.
struct State
{
    double channelRate = 20.0;
    int setAdcResult = 0;
    int startResult = 0;
    int stopResult = 0;
    int openedResult = 0;
    fake::Idle idle = fake::Idle::Wait;
    int idleValue = 0;
    std::function<bool()> stopHint;
    std::deque<fake::RecvStep> recvScript;
    std::deque<ProcessStep> processScript;
    std::vector<fake::RecvCall> recvCalls;
    std::vector<std::string> events;
    int startCalls = 0;
    int stopCalls = 0;
    int setAdcCalls = 0;
    int processCalls = 0;
    // Counts the Recv calls currently blocked in a hold step. waitHeld waits for this count to
    // become positive.
    int held = 0;
    // release and reset bump this counter. A held call waits until it differs from the value it
    // saw when the hold began.
    unsigned long releaseGeneration = 0;
    unsigned int nextWord = 0;
};

// Guards every field of state; cv signals a script change, a release or a hold.
std::mutex mutex;
std::condition_variable cv;
State state;

// Caps a hold, so a Recv call returns after 10 s even if the test never calls release.
constexpr auto kHoldLimit = std::chrono::seconds(10);
// setStopHint does not notify, so an idle Wait rechecks the hint every 5 ms.
constexpr auto kSlice = std::chrono::milliseconds(5);

// The caller holds mutex. For example, with nextWord 8 and count 3 this writes 8, 9 and 10 and
// leaves nextWord at 11.
void fill(unsigned int *words, int count)
{
    for (int i = 0; i < count; ++i)
        words[i] = state.nextWord++;
}

} // namespace

namespace fake {

void reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The new state keeps a generation one past the old one. A Recv call still held from an
    // earlier test therefore sees the change and returns instead of waiting out kHoldLimit.
    const unsigned long generation = state.releaseGeneration + 1;
    state = State();
    state.releaseGeneration = generation;
    cv.notify_all();
}

void setChannelRate(double kHz)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.channelRate = kHz;
}

void setSetAdcResult(int rc)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.setAdcResult = rc;
}

void setStartResult(int rc)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.startResult = rc;
}

void setStopResult(int rc)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.stopResult = rc;
}

void setOpenedResult(int rc)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.openedResult = rc;
}

void setIdle(Idle idle, int valueOrDelay)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.idle = idle;
    state.idleValue = valueOrDelay;
    // Wakes a Recv idling in Wait so the new mode takes effect at once.
    cv.notify_all();
}

void setStopHint(std::function<bool()> hint)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.stopHint = std::move(hint);
}

void pushRecv(const RecvStep &step)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.recvScript.push_back(step);
    // Wakes an idle Recv so it takes the new step without waiting for the next slice.
    cv.notify_all();
}

void pushRecv(int result)
{
    RecvStep step;
    step.result = result;
    pushRecv(step);
}

void pushProcess(int rc, int countOut)
{
    std::lock_guard<std::mutex> lock(mutex);
    // There is no notify here, because ProcessData never waits.
    state.processScript.push_back({rc, countOut});
}

void release()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++state.releaseGeneration;
    cv.notify_all();
}

bool waitHeld(int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Returns true at once if a call is already held, and false if none is held within ms.
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return state.held > 0; });
}

std::vector<RecvCall> recvCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy, so the test can read it without holding the lock.
    return state.recvCalls;
}

int startCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.startCalls;
}

int stopCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.stopCalls;
}

int setAdcCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.setAdcCalls;
}

int processCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.processCalls;
}

std::vector<std::string> events()
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.events;
}

unsigned int nextWord()
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.nextWord;
}

} // namespace fake

extern "C" {

int KSXA_Init(TKSXA *m)
{
    // Zeroes the whole handle, so fields such as channelCount read 0 until the caller sets them.
    std::memset(m, 0, sizeof *m);
    return 0;
}

int KSXA_Open(TKSXA *, unsigned int, unsigned short, const char *, int)
{
    return 0;
}

int KSXA_GetConfig(TKSXA *)
{
    return 0;
}

int KSXA_IsOpened(TKSXA *)
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.openedResult;
}

int KSXA_Close(TKSXA *)
{
    return 0;
}

const char *KSXA_GetErrorString(int code)
{
    // "Сбой N" in Windows-1251; the code picks the digit so texts differ.
    static const char texts[10][8] = {
        "\xD1\xE1\xEE\xE9 0", "\xD1\xE1\xEE\xE9 1", "\xD1\xE1\xEE\xE9 2", "\xD1\xE1\xEE\xE9 3",
        "\xD1\xE1\xEE\xE9 4", "\xD1\xE1\xEE\xE9 5", "\xD1\xE1\xEE\xE9 6", "\xD1\xE1\xEE\xE9 7",
        "\xD1\xE1\xEE\xE9 8", "\xD1\xE1\xEE\xE9 9"};
    // A negative code uses its magnitude, so -23 gives digit 3. Codes with different last digits
    // get different texts.
    const int digit = (code < 0 ? -code : code) % 10;
    return texts[digit];
}

unsigned char KSXA_CreateLChannel(unsigned char channel, unsigned char mode, unsigned char range)
{
    // Channels 16 and above force the two high bits to 3, and lower channels carry only bit 0 of
    // mode. For example, channel 18, mode 0 and range 1 give 2 | 0x30 | 0x40 = 0x72.
    const unsigned char high = channel >= 16 ? 3 : (mode & 1);
    return static_cast<unsigned char>((channel & 0x0F) | (high << 4) | ((range & 3) << 6));
}

int KSXA_FindAdcFreqParams(double, int *prescaler, int *divider, double *)
{
    // A null output is skipped, and the last output is never written.
    if (prescaler)
        *prescaler = 1;
    if (divider)
        *divider = 1;
    return 0;
}

int KSXA_SetADC(TKSXA *m)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The call is counted even when the scripted failure is returned. On failure m->channelRate
    // keeps its old value.
    ++state.setAdcCalls;
    if (state.setAdcResult != 0)
        return state.setAdcResult;
    m->channelRate = state.channelRate;
    return 0;
}

int KSXA_Start(TKSXA *m)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++state.startCalls;
    state.events.push_back("start");
    if (state.startResult == 0 && m->channelCount > 0) {
        const unsigned int sets = static_cast<unsigned int>(m->channelCount);
        // For example, with nextWord 5 and 4 channels, (5+3)/4*4 = 8, so the run starts on channel
        // 0. A value of 8 stays 8. A failed start or a channelCount of 0 leaves nextWord
        // unchanged.
        state.nextWord = (state.nextWord + sets - 1) / sets * sets;
    }
    return state.startResult;
}

int KSXA_Stop(TKSXA *)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++state.stopCalls;
    state.events.push_back("stop");
    return state.stopResult;
}

int KSXA_Recv(TKSXA *, unsigned int *words, unsigned int *, int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Recorded before any waiting, so a call still blocked already shows in recvCalls.
    state.recvCalls.push_back({count, timeoutMs});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!state.recvScript.empty()) {
            const fake::RecvStep step = state.recvScript.front();
            state.recvScript.pop_front();
            if (step.delayMs > 0)
                cv.wait_for(lock, std::chrono::milliseconds(step.delayMs), [] { return false; });
            if (step.hold) {
                const unsigned long generation = state.releaseGeneration;
                ++state.held;
                cv.notify_all();
                cv.wait_for(lock, kHoldLimit,
                            [generation] { return state.releaseGeneration != generation; });
                --state.held;
            }
            if (step.result > 0)
                fill(words, step.result < count ? step.result : count);
            // For example, result 100 with count 64 fills and returns 64. With a nonnegative
            // count, a negative result fills nothing and is returned unchanged.
            return step.result < count ? step.result : count;
        }
        switch (state.idle) {
        case fake::Idle::Fail:
            // Returns idleValue on every call without looking at the deadline.
            return state.idleValue;
        case fake::Idle::Full:
            if (state.idleValue > 0)
                cv.wait_for(lock, std::chrono::milliseconds(state.idleValue), [] { return false; });
            fill(words, count);
            return count;
        case fake::Idle::Wait:
            break;
        }
        // Only Wait mode reaches this check, and the deadline runs from the start of the call.
        if (std::chrono::steady_clock::now() >= deadline)
            return 0;
        // The hint only reads a semaphore count, so it may run under the lock.
        if (state.stopHint && state.stopHint())
            return 0;
        // Wakes early on a notify from pushRecv, setIdle, release or reset, and the loop then
        // checks again.
        cv.wait_for(lock, kSlice);
    }
}

int KSXA_ProcessData(TKSXA *, const unsigned int *words, double *samples, int *count, int, int)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++state.processCalls;
    // With the script empty, the call succeeds and keeps the word count.
    ProcessStep step{0, -1};
    if (!state.processScript.empty()) {
        step = state.processScript.front();
        state.processScript.pop_front();
    }
    if (step.rc != 0)
        return step.rc;
    // Each sample equals its word number, so a word placed on the wrong channel or lost from the
    // stream shows as a wrong value.
    for (int i = 0; i < *count; ++i)
        samples[i] = static_cast<double>(words[i]);
    // For example, pushProcess(0, 3) with *count 8 writes all 8 samples but reports 3.
    if (step.countOut >= 0)
        *count = step.countOut;
    return 0;
}
}
