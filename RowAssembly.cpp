// Assembly of one row from the records that answer a write.
#include "RowAssembly.h"

#include <cstring>

RowAssembly::RowAssembly(BYTE* aBuffer, int aRowLength) : theBuffer(aBuffer), theRowLength(aRowLength), thePosition(1)
{
}

void RowAssembly::Clear()
{
    std::memset(theBuffer, 0, theRowLength + 1);
    thePosition = 1;
}

bool RowAssembly::Start(BYTE aReadReportID, const hiddev_event* aRecords, ssize_t aCount)
{
    if (aCount <= 0 || aCount > theRowLength)
        return false;
    theBuffer[0] = aReadReportID;
    thePosition = 1;
    Append(aRecords, aCount);
    return true;
}

bool RowAssembly::Continue(const hiddev_event* aRecords, ssize_t aCount)
{
    if (aCount < 0 || thePosition + aCount > theRowLength)
        return false;
    Append(aRecords, aCount);
    return true;
}

void RowAssembly::Append(const hiddev_event* aRecords, ssize_t aCount)
{
    // Start and Continue keep thePosition + aCount within theRowLength + 1.
    for (ssize_t i = 0; i < aCount; ++i)
        theBuffer[thePosition + i] = static_cast<BYTE>(aRecords[i].value & 0xFF);
    thePosition += static_cast<int>(aCount);
}

ssize_t KeepRecordsOfUsage(hiddev_event* aRecords, ssize_t aCount, unsigned aUsage)
{
    ssize_t kept = 0;
    for (ssize_t i = 0; i < aCount; ++i)
        if (aRecords[i].hid == aUsage)
            aRecords[kept++] = aRecords[i];
    return kept;
}
