// Smoke client of the crate and module libraries, built for Windows and run
// under wine against the Linux ksxsim serving scenario.json. It goes the way
// the program does: list the crates, open a module, stream a frame and
// convert it, and checks each reading and error code against the scenario.
// Exit status 0 when everything matches, 1 otherwise (each mismatch on stderr).
#include "ksxaapi.h"
#include "ksxapi.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned int kAddress = 2130706433; // 127.0.0.1
constexpr unsigned short kPort = 11111;       // KSX_SERVICE_PORT overrides it

// Counted by fail(); main turns a nonzero count into exit status 1. Checks never stop the run, so
// one pass reports every mismatch.
int g_failures = 0;

void fail(const std::string &what)
{
    std::fprintf(stderr, "winsmoke: FAIL: %s\n", what.c_str());
    ++g_failures;
}

// Compares codes exactly; callers pass the negated code where a call reports its error as a
// negative value.
void expectCode(const char *call, int got, int want)
{
    if (got != want)
        fail(std::string(call) + " returned " + std::to_string(got) + ", expected " +
             std::to_string(want));
}

void expectText(const char *what, const char *got, const char *want)
{
    if (std::strcmp(got, want) != 0)
        fail(std::string(what) + ": unexpected text");
}

// One channel of the streamed table and the level scenario.json gives it.
struct Channel
{
    unsigned char physical;
    unsigned char range; // 0 = 10 V, 1 = 2.5 V, 2 = 0.6 V, 3 = 0.15 V
    double volts;
};

// Tolerance of one converted sample: full scale of the range index over 32768, e.g. range 1 gives
// 2.5 / 32768, about 76 µV. range must be 0 to 3.
double step(int range)
{
    static const double fullScale[4] = {10.0, 2.5, 0.6, 0.15};
    return fullScale[range] / 32768.0;
}

void crates()
{
    TKSX k;
    KSX_Init(&k);
    // The control connection lists the crates; the crate connection opened afterwards reads one
    // crate's slots.
    expectCode("KSX_OpenSvcControl", KSX_OpenSvcControl(&k, kAddress, kPort), 0);
    if (KSX_IsOpened(&k) != 0)
        fail("control connection not open");
    // Zero-filled so an unused third entry reads as an empty string, which the check below
    // requires.
    char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE] = {};
    expectCode("KSX_GetCrates", KSX_GetCrates(&k, serials), 0);
    if (std::strcmp(serials[0], "W1") != 0 || std::strcmp(serials[1], "W2") != 0 ||
        serials[2][0] != '\0')
        fail("crate list is not W1, W2");
    KSX_Close(&k);

    TKSX crate;
    KSX_Init(&crate);
    expectCode("KSX_OpenCrate W1", KSX_OpenCrate(&crate, kAddress, kPort, 0, "W1"), 0);
    unsigned short codes[KSX_SLOT_COUNT] = {};
    expectCode("KSX_GetCrateModules", KSX_GetCrateModules(&crate, codes), 0);
    for (int i = 0; i < KSX_SLOT_COUNT; ++i) {
        // Index i is slot i + 1: slots 2 and 4 must report the KSXA type code, slot 5 type 1234
        // and every other slot none; stream() and errors() open these same slots.
        const unsigned short want = i == 1 || i == 3 ? KSXA_TYPE_CODE : i == 4 ? 1234 : 0;
        if (codes[i] != want)
            fail("slot " + std::to_string(i + 1) + " holds type " + std::to_string(codes[i]));
    }
    KSX_Close(&crate);
    expectCode("KSX_OpenCrate W2", KSX_OpenCrate(&crate, kAddress, kPort, 0, "W2"), 8);
    KSX_Close(&crate);
}

void stream()
{
    TKSXA m;
    KSXA_Init(&m);
    expectCode("KSXA_Open W1/2", KSXA_Open(&m, kAddress, kPort, "W1", 2), 0);
    expectCode("KSXA_GetConfig", KSXA_GetConfig(&m), 0);
    if (std::strcmp(m.name, "KSXA") != 0 || std::strcmp(m.serial, "WSN-0002") != 0 ||
        m.firmwareVersion != 0x0203)
        fail("module configuration");

    // Three channels on three different ranges; samples arrive interleaved in this order, so
    // sample i belongs to table[i % 3].
    const Channel table[] = {{0, 1, 1.25}, {1, 2, -0.3}, {16, 0, 7.5}};
    const int channels = int(sizeof table / sizeof table[0]);
    m.channelCount = channels;
    for (int i = 0; i < channels; ++i)
        m.channelTable[i] =
            KSXA_CreateLChannel(table[i].physical, KSXA_MODE_COMMON_GROUND, table[i].range);
    double actual = 0;
    expectCode("KSXA_FindAdcFreqParams",
               KSXA_FindAdcFreqParams(30000.0, &m.prescaler, &m.divider, &actual), 0);
    if (m.prescaler * m.divider != 1600 || std::fabs(actual - 30000.0) > 1e-6)
        fail("clock for 30 kHz");
    expectCode("KSXA_SetADC", KSXA_SetADC(&m), 0);
    // 10 kHz is the 30 kHz clock divided among the three channels of the table.
    if (std::fabs(m.channelRate - 10.0) > 1e-9)
        fail("channel rate " + std::to_string(m.channelRate) + " kHz, expected 10");
    expectCode("KSXA_Start", KSXA_Start(&m), 0);

    // At 10 kHz per channel, 300 sets of 3 words make 900 words.
    const int words = 300 * channels; // 30 ms of data
    std::vector<unsigned int> raw(std::size_t(words), 0);
    std::vector<double> volts(std::size_t(words), 0.0);
    const int got = KSXA_Recv(&m, raw.data(), nullptr, words, 5000);
    expectCode("KSXA_Recv", got, words);
    // A negative result is an error code; the count passed on is then zero rather than that code.
    int count = got > 0 ? got : 0;
    expectCode("KSXA_ProcessData", KSXA_ProcessData(&m, raw.data(), volts.data(), &count, 1, 1), 0);
    expectCode("KSXA_ProcessData count", count, words);
    // E.g. sample 4 is table[1], expected -0.3 V within 0.6 / 32768 V; the loop stops at the first
    // mismatch, so a bad frame yields one line.
    for (int i = 0; i < count; ++i) {
        const Channel &c = table[i % channels];
        if (std::fabs(volts[std::size_t(i)] - c.volts) > step(c.range)) {
            fail("sample " + std::to_string(i) + " reads " + std::to_string(volts[std::size_t(i)]) +
                 " V, expected " + std::to_string(c.volts));
            break;
        }
    }
    // A frame that is not whole channel sets is refused.
    int partial = channels + 1;
    // partial is 4 words, one whole set of 3 plus one, so the call must answer KSXA_ERR_BAD_DATA.
    expectCode("KSXA_ProcessData partial set",
               KSXA_ProcessData(&m, raw.data(), volts.data(), &partial, 1, 1), KSXA_ERR_BAD_DATA);

    expectCode("KSXA_Stop", KSXA_Stop(&m), 0);
    // Room for the 3 words asked for; after Stop the receive must return the negated not-running
    // code instead of data.
    unsigned int w[4];
    expectCode("KSXA_Recv stopped", KSXA_Recv(&m, w, nullptr, channels, 100),
               -KSXA_ERR_NOT_RUNNING);
    expectCode("KSXA_Close", KSXA_Close(&m), 0);
    // IsOpened returns 0 for an open descriptor, as the check in crates() also reads it.
    if (KSXA_IsOpened(&m) == 0)
        fail("module still open after KSXA_Close");
}

void errors()
{
    TKSXA m;
    KSXA_Init(&m);
    // Slot 5 holds type 1234, as crates() checked, so opening it as this module type is refused.
    expectCode("KSXA_Open another type", KSXA_Open(&m, kAddress, kPort, "W1", 5),
               KSXA_ERR_WRONG_MODULE);
    // Windows-1251 texts, byte for byte.
    expectText("text of code 10", KSXA_GetErrorString(-KSXA_ERR_WRONG_MODULE),
               "\xC2\x20\xF1\xEB\xEE\xF2\xE5\x20\xF3\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED\x20\xEC"
               "\xEE\xE4\xF3\xEB\xFC\x20\xE4\xF0\xF3\xE3\xEE\xE3\xEE\x20\xF2\xE8\xEF\xE0");
    expectCode("KSXA_Open empty slot", KSXA_Open(&m, kAddress, kPort, "W1", 9),
               KSXA_ERR_EMPTY_SLOT);

    // The scenario makes this module's start fail with code 19.
    expectCode("KSXA_Open W1/4", KSXA_Open(&m, kAddress, kPort, "W1", 4), 0);
    // The same descriptor is reused after the two refused opens; one differential channel on range
    // 0 and a 20 kHz clock are enough to reach Start.
    m.channelCount = 1;
    m.channelTable[0] = KSXA_CreateLChannel(0, KSXA_MODE_DIFFERENTIAL, 0);
    // Its return value and achieved rate go unchecked; only the prescaler and divider it writes
    // matter here.
    KSXA_FindAdcFreqParams(20000.0, &m.prescaler, &m.divider, nullptr);
    expectCode("KSXA_SetADC W1/4", KSXA_SetADC(&m), 0);
    expectCode("KSXA_Start W1/4", KSXA_Start(&m), KSXA_ERR_MODULE);
    expectText("text of code 19", KSXA_GetErrorString(KSXA_ERR_MODULE),
               "\xCC\xEE\xE4\xF3\xEB\xFC\x20\xED\xE5\x20\xEE\xF2\xE2\xE5\xF7\xE0\xE5\xF2");
    // Busy for a second descriptor while the first holds it.
    TKSXA other;
    KSXA_Init(&other);
    // m still holds W1/4, so a second descriptor gets KSXA_ERR_BUSY; once m is closed the same
    // open succeeds.
    expectCode("KSXA_Open busy", KSXA_Open(&other, kAddress, kPort, "W1", 4), KSXA_ERR_BUSY);
    expectCode("KSXA_Close W1/4", KSXA_Close(&m), 0);
    expectCode("KSXA_Open after close", KSXA_Open(&other, kAddress, kPort, "W1", 4), 0);
    KSXA_Close(&other);
}

} // namespace

int main()
{
    crates();
    stream();
    errors();
    if (g_failures != 0) {
        std::fprintf(stderr, "winsmoke: %d check(s) failed\n", g_failures);
        return 1;
    }
    std::printf("winsmoke: all checks passed\n");
    return 0;
}
