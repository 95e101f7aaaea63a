// Assembly of one row from the hiddev_event records that answer a write.
//
// The row is the read report ID followed by one data byte per record (the low
// 8 bits of its value). The first read starts the row; continuation reads add
// to it until the write position SP (1 + data bytes assembled) reaches the row
// length L. A continuation never takes SP past L: such a read abandons the
// row, and so does the end of reading (a negative count: the pass was told to
// stop, its wait failed or the device is gone). A read that failed otherwise,
// or brought no record of the row usage, counts as 0 records.
//
// Only records of the row usage make a row. The UPS also sends input reports of
// its own (status changes, timers) on the same endpoint, and the kernel queues
// their records between the answer's: KeepRecordsOfUsage takes them out of each
// read before the row sees it.
#ifndef NORVIA_ROW_ASSEMBLY_H
#define NORVIA_ROW_ASSEMBLY_H

#include "WindowsTypes.h"

#include <linux/hiddev.h>
#include <sys/types.h>

class RowAssembly
{
public:
    // aBuffer holds aRowLength + 1 bytes; the assembly writes nowhere else.
    RowAssembly(BYTE* aBuffer, int aRowLength);

    // Zeroes the whole buffer.
    void Clear();

    // The first read of an answer: aCount records (or a negative read result).
    // false when the read brings no records or more than L: nothing is assembled.
    bool Start(BYTE aReadReportID, const hiddev_event* aRecords, ssize_t aCount);

    // A continuation read. false when reading ended (negative) or it would take SP
    // past L: the row is abandoned. A read of 0 records changes nothing.
    bool Continue(const hiddev_event* aRecords, ssize_t aCount);

    bool IsComplete() const { return thePosition >= theRowLength; }
    int Position() const { return thePosition; }  // SP

    // Bytes to publish: the report ID and every data byte that fits the row.
    int PublishLength() const { return thePosition < theRowLength ? thePosition : theRowLength; }

    const BYTE* Bytes() const { return theBuffer; }

private:
    void Append(const hiddev_event* aRecords, ssize_t aCount);

    BYTE* theBuffer;
    int theRowLength;
    int thePosition;
};

// Moves the records of aUsage among the first aCount of aRecords to the front, in the order they came,
// and returns how many there are (0 for a negative aCount). What follows them is left undefined.
ssize_t KeepRecordsOfUsage(hiddev_event* aRecords, ssize_t aCount, unsigned aUsage);

#endif
