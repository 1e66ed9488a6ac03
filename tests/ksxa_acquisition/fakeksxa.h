#pragma once

// A scripted stand-in for the module library, linked by the receiver tests
// instead of the real one. Every KSXA_* call is answered from the script set
// up by the test and recorded, so that a test can see exactly which requests
// the receive loop made.

#include <functional>
#include <string>
#include <vector>

namespace fake {

// The stream's words are numbered from 0, and every KSXA_Start begins on a
// channel-set boundary (the number is rounded up to a multiple of the handle's
// channel count), so word w belongs to logical channel w mod channelCount and
// the conversion turns it into the sample value w: a sample queued for the
// wrong channel, or a word lost from the stream, shows in the values.

// What one KSXA_Recv returns: a word count (filled with consecutive word
// numbers) or a negative error code, after an optional delay. A step that
// holds waits until release() (bounded by a 10 s safety limit).
struct RecvStep
{
    int result = 0;
    int delayMs = 0;
    bool hold = false;
};

// What KSXA_Recv does when the script is empty.
enum class Idle
{
    Wait, // wait for a new step, the stop hint or the time-out; then return 0
    Fail, // return idleError at once
    Full, // return the requested count after idleDelayMs
};

struct RecvCall
{
    int count;
    int timeoutMs;
};

void reset();
void setChannelRate(double kHz);
void setSetAdcResult(int rc);
void setStartResult(int rc);
void setStopResult(int rc);
// What KSXA_IsOpened returns: 0 for a live connection, else an error code.
void setOpenedResult(int rc);
void setIdle(Idle idle, int valueOrDelay = 0);
// An idle wait ends early once this returns true (the test passes the
// receiver's isStopping).
void setStopHint(std::function<bool()> hint);

void pushRecv(const RecvStep &step);
void pushRecv(int result);
// Result code of the next KSXA_ProcessData calls, in order; when the script is
// empty a call succeeds. countOut < 0 keeps the word count.
void pushProcess(int rc, int countOut = -1);

// Lets every held step return.
void release();
// Waits up to ms for a call to be held in a step.
bool waitHeld(int ms);

std::vector<RecvCall> recvCalls();
int startCalls();
int stopCalls();
int setAdcCalls();
int processCalls();
// "start" and "stop" for each KSXA_Start and KSXA_Stop, in call order.
std::vector<std::string> events();
// Word number of the first word the next Recv hands out.
unsigned int nextWord();

} // namespace fake
