// Fuzzes the assembly and publication of rows as the listening pass does them.
//
// The input is a script of what the host and the device do: writes, closes and device reads. A read is
// what WaitForAndReadRowData hands the pass: the records of the row usage among 0 to 64 records of any
// usages (KeepRecordsOfUsage), a failed read() (0 records) or a failed wait (-1). The pass
// below follows PerformInputReportListen step by step: it waits for a write, clears its buffer, starts
// the row with the first read, continues it, and publishes through RowPublicationAccepted and
// PublishLength into a row store of 64 bytes, the way SignalReportListeners does. Exchanges go in step:
// a write drops the reads still queued on the node, and a write made while a row is assembled abandons
// that row; the next read is the first of the new write's answer, and the pass that reads it serves
// that write (no further pass reads for it).
//
// Checked on every input: each published row begins with the read report ID and holds exactly the
// first 63 data bytes of one answer, taken from the records themselves, all read after the latest
// write; nothing of an earlier row is left in the 64-byte store; an abandoned row publishes nothing. The assembly buffer is a heap block of
// exactly L + 1 bytes, so AddressSanitizer sees every write outside it.
#include "RowAssembly.h"
#include "UsbUps.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace
{
const BYTE kReadReportID = 0x89;
const int kRowLength = kDefaultInputReportByteLength;  // L
const unsigned kRowUsage = 0xFF8600FD;

void Require(bool aCondition, const char* aWhat)
{
    if (!aCondition)
    {
        std::fprintf(stderr, "row assembly fuzzer: %s\n", aWhat);
        std::abort();
    }
}

// The fuzzer's bytes, read front to back; zeros once they are used up.
class Script
{
public:
    Script(const uint8_t* aData, size_t aSize) : theData(aData), theSize(aSize), theOffset(0) {}
    bool AtEnd() const { return theOffset >= theSize; }
    uint8_t Next() { return AtEnd() ? 0 : theData[theOffset++]; }

private:
    const uint8_t* theData;
    size_t theSize;
    size_t theOffset;
};

// One device read as the pass sees it.
struct DeviceRead
{
    ssize_t count = 0;                  // the result of WaitForAndReadRowData
    hiddev_event records[kRowLength];   // what read() filled, then its records of the row usage in front
    std::vector<BYTE> dataBytes;        // the low byte of each record of the row usage, worked out here
};

enum Step : uint8_t
{
    kWrite,        // the host writes: queued reads are dropped, the write-performed event is set
    kClose,        // the device is closed (and opened again): the pass ends, the events are reset
    kFailedRead,   // read() fails: 0 records
    kFailedWait,   // the wait fails or the device is gone: -1
    kOtherUsage,   // a read whose first record has another usage (a report of the UPS's own)
    kRowBatch,     // kRowBatch and above: a read whose first record has the row usage
    kStepCount = 8
};

DeviceRead MakeRead(Step aStep, Script& aScript)
{
    DeviceRead read;
    std::memset(read.records, 0, sizeof read.records);
    if (aStep == kFailedRead)
        return read;
    if (aStep == kFailedWait)
    {
        read.count = -1;
        return read;
    }
    int count = aScript.Next() % (kRowLength + 1);
    for (int i = 0; i < count; ++i)
    {
        uint8_t low = aScript.Next();
        uint8_t high = aScript.Next();
        // Values of any sign and width: only the low byte may reach the row.
        read.records[i].value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int8_t>(high)) << 8 | low);
        read.records[i].hid = (high & 1) ? 0x00850066 : kRowUsage;  // the UPS's reports come between any records
    }
    if (count > 0)
        read.records[0].hid = aStep == kOtherUsage ? 0x00840030 : kRowUsage;
    for (int i = 0; i < count; ++i)
        if (read.records[i].hid == kRowUsage)
            read.dataBytes.push_back(static_cast<BYTE>(static_cast<uint32_t>(read.records[i].value)));
    // What WaitForAndReadRowData hands the pass.
    read.count = KeepRecordsOfUsage(read.records, count, kRowUsage);
    Require(read.count == static_cast<ssize_t>(read.dataBytes.size()),
            "a record of the row usage was lost or one of another usage kept");
    for (ssize_t i = 0; i < read.count; ++i)
        Require(read.records[i].hid == kRowUsage &&
                    static_cast<BYTE>(static_cast<uint32_t>(read.records[i].value)) == read.dataBytes[i],
                "the records of the row usage are not in front, in the order they came");
    return read;
}

int theLogLines = 0;
void CountLogLine(int, const char*)
{
    ++theLogLines;
}

// The publisher's argument check against its rule, with the log lines it writes when it refuses.
void CheckPublicationRule(Script& aScript)
{
    BYTE buffer[2] = {kReadReportID, 0};
    const bool withBuffer = aScript.Next() & 1;
    const BYTE bufSize = aScript.Next();
    const BYTE numBytes = aScript.Next();
    const bool expected = withBuffer && bufSize > 1 && numBytes > 1 && numBytes <= bufSize;
    theLogLines = 0;
    UsbUps::SetLogFunction(CountLogLine);
    const bool accepted = RowPublicationAccepted(withBuffer ? buffer : nullptr, bufSize, numBytes);
    UsbUps::SetLogFunction(nullptr);
    Require(accepted == expected, "RowPublicationAccepted breaks its rule");
    Require(theLogLines == (accepted ? 0 : withBuffer ? 2 : 3), "a refused publication logs 2 lines, 3 without buffer");
}

// The listening pass, fed the script's reads in order.
class ListeningPass
{
public:
    ListeningPass()
        : theBuffer(new BYTE[kRowLength + 1]), theRow(theBuffer.get(), kRowLength), theState(kWaitingForWrite),
          theWritePerformed(false), theLatestWrite(0), theServedWrite(0), theRowWrite(0), thePublications(0)
    {
        std::memset(theStore, 0, sizeof theStore);
        theRow.Clear();
    }

    void Close()
    {
        // Closing ends the pass without publishing and resets the write-performed event.
        AbandonRow();
        theWritePerformed = false;
        thePendingReads.clear();
    }

    void DeviceReadReady(DeviceRead aRead)
    {
        thePendingReads.push_back(std::move(aRead));
        Run();
    }

    void WriteArrived()
    {
        // A new exchange: what the node still holds is dropped before the report goes out.
        ++theLatestWrite;
        thePendingReads.clear();
        theWritePerformed = true;
        Run();
    }

    int Publications() const { return thePublications; }
    std::vector<BYTE> Store() const { return std::vector<BYTE>(theStore, theStore + kRowLength); }

private:
    enum State
    {
        kWaitingForWrite,
        kFirstRead,
        kContinuing
    };

    void Run()
    {
        for (;;)
        {
            if (theState == kWaitingForWrite)
            {
                if (!theWritePerformed)
                    return;
                // A new pass clears its buffer; its wait then consumes the write. A write made while
                // the last pass assembled was served by that pass: this one reads nothing for it.
                theWritePerformed = false;
                if (theServedWrite == theLatestWrite)
                    continue;
                theRow.Clear();
                theState = kFirstRead;
                continue;
            }
            if (thePendingReads.empty())
                return;
            DeviceRead read = std::move(thePendingReads.front());
            thePendingReads.pop_front();
            theServedWrite = theLatestWrite;  // this read answers the latest write
            if (theState == kFirstRead)
            {
                theRowWrite = theLatestWrite;
                FirstRead(read);
            }
            else if (theRowWrite != theLatestWrite)
            {
                // A write came during assembly: the row is abandoned, this read starts the new answer.
                theRowWrite = theLatestWrite;
                theRow.Clear();
                theAnswer.clear();
                FirstRead(read);
            }
            else
            {
                ContinuationRead(read);
            }
        }
    }

    void FirstRead(const DeviceRead& aRead)
    {
        if (!theRow.Start(kReadReportID, aRead.records, aRead.count))
        {
            Require(aRead.count <= 0, "a first read of 1 to 64 records must start the row");
            EndPassWithoutRow();
            return;
        }
        Require(aRead.count > 0, "a first read without records started a row");
        theAnswer = aRead.dataBytes;
        theState = kContinuing;
        PublishIfComplete();
    }

    void ContinuationRead(const DeviceRead& aRead)
    {
        const int positionBefore = theRow.Position();
        if (!theRow.Continue(aRead.records, aRead.count))
        {
            Require(aRead.count < 0 || positionBefore + aRead.count > kRowLength,
                    "a continuation that fits was refused");
            AbandonRow();
            return;
        }
        Require(aRead.count >= 0 && positionBefore + aRead.count <= kRowLength,
                "a continuation took SP past L, or a failed read was taken");
        theAnswer.insert(theAnswer.end(), aRead.dataBytes.begin(), aRead.dataBytes.end());
        Require(theRow.Position() == 1 + static_cast<int>(theAnswer.size()), "SP is not 1 + the data bytes read");
        PublishIfComplete();
    }

    void PublishIfComplete()
    {
        if (!theRow.IsComplete())
        {
            Require(theAnswer.size() < kRowLength - 1, "63 data bytes assembled but the row is not complete");
            return;
        }
        // SignalReportListeners(buffer, L + 1, PublishLength()) and its copy into the store.
        const int length = theRow.PublishLength();
        Require(length == kRowLength, "a complete row publishes other than 64 bytes");
        Require(RowPublicationAccepted(theBuffer.get(), static_cast<BYTE>(kRowLength + 1), static_cast<BYTE>(length)),
                "a complete row was refused by the publisher");
        Require(theRowWrite == theLatestWrite, "a row of an earlier write was published");
        std::memcpy(theStore, theRow.Bytes(), length < kRowLength ? length : kRowLength);
        ++thePublications;

        // What the reader gets: the report ID and the first 63 data bytes of this answer, nothing else.
        Require(theAnswer.size() >= kRowLength - 1, "a row completed with fewer than 63 data bytes");
        Require(theStore[0] == kReadReportID, "the row does not begin with the read report ID");
        Require(std::memcmp(theStore + 1, theAnswer.data(), kRowLength - 1) == 0,
                "the row does not hold the first 63 data bytes of its answer");
        EndPassWithoutRow();
    }

    // Abandoning leaves the store and the write-performed event as they were.
    void AbandonRow()
    {
        if (theState == kWaitingForWrite)
            return;
        EndPassWithoutRow();
    }

    void EndPassWithoutRow()
    {
        theState = kWaitingForWrite;
        theAnswer.clear();
    }

    std::unique_ptr<BYTE[]> theBuffer;  // exactly L + 1 bytes
    RowAssembly theRow;
    State theState;
    bool theWritePerformed;
    unsigned theLatestWrite;  // writes so far
    unsigned theServedWrite;  // the write that the latest read answered
    unsigned theRowWrite;     // the write that the row being assembled answers
    std::deque<DeviceRead> thePendingReads;
    std::vector<BYTE> theAnswer;
    BYTE theStore[kRowLength];  // the row store that SignalReportListeners writes
    int thePublications;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    Script script(aData, aSize);
    CheckPublicationRule(script);

    ListeningPass pass;
    while (!script.AtEnd())
    {
        const Step step = static_cast<Step>(script.Next() % kStepCount);
        const std::vector<BYTE> storeBefore = pass.Store();
        const int publicationsBefore = pass.Publications();
        if (step == kWrite)
            pass.WriteArrived();
        else if (step == kClose)
            pass.Close();
        else
            pass.DeviceReadReady(MakeRead(step < kRowBatch ? step : kRowBatch, script));
        // Only a publication changes the store: abandoned rows and refused first reads leave it alone.
        if (pass.Publications() == publicationsBefore)
            Require(pass.Store() == storeBefore, "the store changed without a publication");
        Require(pass.Publications() <= publicationsBefore + 1, "one step published two rows");
    }
    return 0;
}
