// The late-answer table: what a host's reads give after one answer came later than the owed-answer bound
// (1.5 s after its write), by how late it was, how long the UPS then takes to answer and what the host does
// after each read. Not a test: it prints the table, and fails only when it cannot measure.
//
// Every message is [table row, sequence number] and the emulated UPS's answer echoes both bytes, so each
// read's row names the message it answers. The library and the emulated UPS run in this process, the
// node reading as the kernel's hiddev does; the library's progress lines (on the standard output) are
// captured and dropped, the table goes to the standard output as it was.
#include "CapturedStream.h"
#include "UpsEmulator.h"
#include "UsbUps.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using std::chrono::milliseconds;
using namespace std::chrono_literals;

const char* const kNode = "hiddev0";
const int kExchanges = 30;  // the exchanges counted, from the one the late answer arrives in

// What the host does after a read returns, before its next write.
struct Host
{
    const char* what;
    milliseconds pause;
    bool readsAgain;  // after a row that answers another message, reads once more before writing
};

struct Case
{
    milliseconds late;        // the answer to the first message comes this long after its write
    milliseconds answerTime;  // every later message is answered this long after its write
    Host host;
};

// Of the counted exchanges: what each read gave, and the last one that was not its own (0: none).
struct Tally
{
    int own = 0;
    int late = 0;       // the late answer (to message 0)
    int oneBehind = 0;  // the previous message's answer
    int none = 0;
    int lastNotOwn = 0;
    int rowsOnSecondReads = 0;
};

ups::Batch EchoBatch(uint8_t aTableRow, uint8_t aSequence)
{
    std::vector<uint8_t> bytes(kDefaultInputReportByteLength - 1, 0);
    bytes[0] = aTableRow;
    bytes[1] = aSequence;
    return ups::rowBatch(bytes);
}

std::vector<ups::Batch> Echo(const ups::OutputReport& aReport)
{
    if (aReport.values.size() < 2)
        return {};
    return {EchoBatch(static_cast<uint8_t>(aReport.values[0]), static_cast<uint8_t>(aReport.values[1]))};
}

const int kNoRow = -1;
const int kFailed = -2;

// The sequence number of the message the read's row answers, kNoRow when none came within 400 ms,
// kFailed for a row that no message of this table row asked for.
int ReadAnswer(UsbUps& anUps, BYTE aTableRow)
{
    BYTE row[kDefaultInputReportByteLength];
    if (!anUps.copyPolybeamRow(row, sizeof row))
        return kNoRow;
    return row[0] == 0x89 && row[1] == aTableRow ? row[2] : kFailed;
}

int Exchange(UsbUps& anUps, BYTE aTableRow, BYTE aSequence)
{
    BYTE message[] = {aTableRow, aSequence};
    return anUps.writeMultiByteMessage(message, sizeof message) ? ReadAnswer(anUps, aTableRow) : kFailed;
}

// One table row: the late exchange (sequence 0), then exchanges until kExchanges are counted, from the
// last one written before the late answer came (the one it arrives in, or in whose pause it arrives) on.
// False when it could not measure.
bool Measure(ups::UpsEmulator& anEmulator, UsbUps& anUps, BYTE aTableRow, const Case& aCase, Tally* aTally)
{
    using Clock = std::chrono::steady_clock;
    anEmulator.setAutoAnswer(kNode, Echo, aCase.answerTime);
    anEmulator.scriptAnswer(kNode, {EchoBatch(aTableRow, 0)}, aCase.late);
    BYTE first[] = {aTableRow, 0};
    if (!anUps.writeMultiByteMessage(first, sizeof first))
        return false;
    const Clock::time_point lateAnswerDue = Clock::now() + aCase.late;
    if (ReadAnswer(anUps, aTableRow) == kFailed)
        return false;
    std::this_thread::sleep_for(aCase.host.pause);
    int counted = 0;
    for (int sequence = 1; counted < kExchanges; ++sequence)
    {
        if (sequence > 255)
            return false;
        if (Clock::now() < lateAnswerDue)
        {
            *aTally = Tally{};  // the late answer is still to come: this exchange or a later one is the first
            counted = 0;
        }
        const int answered = Exchange(anUps, aTableRow, static_cast<BYTE>(sequence));
        if (answered == kFailed || answered > sequence)
            return false;
        ++counted;
        if (answered == sequence)
            ++aTally->own;
        else if (answered == kNoRow)
            ++aTally->none;
        else if (answered == 0)
            ++aTally->late;
        else if (answered == sequence - 1)
            ++aTally->oneBehind;
        else
            return false;  // an answer two or more behind, other than the late one: not measured here
        if (answered != sequence)
            aTally->lastNotOwn = counted;
        if (aCase.host.readsAgain && answered != sequence && answered != kNoRow)
        {
            const int again = ReadAnswer(anUps, aTableRow);
            if (again == kFailed)
                return false;
            aTally->rowsOnSecondReads += again == kNoRow ? 0 : 1;
        }
        std::this_thread::sleep_for(aCase.host.pause);
    }
    // Every message answered before the next row begins: no answer of this row reaches the next one.
    const size_t reports = anEmulator.outputReports(kNode).size();
    return anEmulator.waitForDeliveries(kNode, reports, aCase.late + 10s);
}

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (milliseconds late : {1600ms, 3000ms})
    {
        for (milliseconds answerTime : {20ms, 350ms})
        {
            const milliseconds shorter = answerTime / 2, longer = answerTime + answerTime / 2;
            cases.push_back({late, answerTime, {"writes at once", 0ms, false}});
            cases.push_back({late, answerTime, {"pauses", shorter, false}});
            cases.push_back({late, answerTime, {"pauses", longer, false}});
            cases.push_back({late, answerTime, {"reads again", 0ms, true}});
        }
    }
    return cases;
}

int Run(FILE* aTable)
{
    ups::UpsEmulator emulator;
    emulator.addNode(ups::NodeConfig{});  // reads as the kernel's hiddev does
    UPSDiscoveryInfo records[5];
    if (UsbUps::EnumPowerDevices(5, reinterpret_cast<UPSDiscoveryInfo**>(records)) != 1)
    {
        std::fprintf(stderr, "the emulated UPS was not found\n");
        return 1;
    }
    // Like the Java host's objects, this one lives until the process ends.
    UsbUps& ups = *new UsbUps("late answers", "late answers");
    if (!ups.OpenDevice())
    {
        std::fprintf(stderr, "the device did not open\n");
        return 1;
    }

    std::fprintf(aTable, "NorviaUsb late-answer table: one answer late, then what the reads of %d exchanges gave, "
                         "from the one the late answer arrives in on (its read or the host's pause after it);\n"
                         "each read waits at most 400 ms; \"reads again\": once more after a row that answers "
                         "another message, then writes at once\n\n", kExchanges);
    std::fprintf(aTable, "| late by | UPS answers in | host after each read | the late answer | one behind | own | "
                         "none |   ended after |\n");
    std::fprintf(aTable, "|--------:|---------------:|:---------------------|----------------:|-----------:|----:|"
                         "-----:|--------------:|\n");
    int rowsOnSecondReads = 0;
    const std::vector<Case> cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        Tally tally;
        if (!Measure(emulator, ups, static_cast<BYTE>(i + 1), c, &tally))
        {
            std::fprintf(stderr, "row %zu could not be measured\n", i + 1);
            ups.CloseDevice();
            return 1;
        }
        char host[64];
        if (c.host.pause.count() > 0)
            std::snprintf(host, sizeof host, "%s %lld ms", c.host.what, static_cast<long long>(c.host.pause.count()));
        else
            std::snprintf(host, sizeof host, "%s", c.host.what);
        char ended[32] = "-";  // every read gave its own row
        if (tally.lastNotOwn == kExchanges)
            std::snprintf(ended, sizeof ended, "not within %d", kExchanges);
        else if (tally.lastNotOwn > 0)
            std::snprintf(ended, sizeof ended, "%d", tally.lastNotOwn);
        std::fprintf(aTable, "| %5.1f s | %11lld ms | %-20s | %15d | %10d | %3d | %4d | %13s |\n",
                     static_cast<double>(c.late.count()) / 1000.0, static_cast<long long>(c.answerTime.count()),
                     host, tally.late, tally.oneBehind, tally.own, tally.none, ended);
        std::fflush(aTable);
        rowsOnSecondReads += tally.rowsOnSecondReads;
    }
    std::fprintf(aTable, "\nsecond reads that gave a row: %d\n", rowsOnSecondReads);
    ups.CloseDevice();
    return 0;
}
}  // namespace

int main()
{
    // The table goes to the standard output as it is now; the library's own lines are set aside.
    std::unique_ptr<CapturedStream> libraryLines;
    FILE* table = nullptr;
    try
    {
        libraryLines = std::make_unique<CapturedStream>(stdout);
        table = libraryLines->Uncaptured();
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "the standard output could not be set aside: %s\n", error.what());
        return 1;
    }
    const int status = Run(table);
    std::fflush(table);
    // Ends without the exit handlers, as the exchange benchmark's client does.
    std::_Exit(status);
}
