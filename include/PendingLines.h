// The lines of one call, made while it holds a lock that a close, an open or the exit takes: they are
// formatted there and written, in the order they were made, once the call has let go of the lock
// (Write). The log sink and standard output can block for as long as the host's code likes (a slow
// sink, a pipe nobody drains): a call that waits there then holds no lock another call needs.
#ifndef NORVIA_PENDING_LINES_H
#define NORVIA_PENDING_LINES_H

#include <string>
#include <vector>

class PendingLines
{
public:
    PendingLines() = default;
    PendingLines(const PendingLines&) = delete;
    PendingLines& operator=(const PendingLines&) = delete;
    // Writes what is left (a call that returns early writes its lines all the same).
    ~PendingLines() { Write(); }

    // A log line, formatted as UsbUps::LogDebug formats it (nothing is kept while no sink is installed).
    void Log(int aLevel, const char* aFormat, ...) __attribute__((format(printf, 3, 4)));
    // A line of standard output (UsbUps::WriteLine).
    void Print(const std::string& aText);

    // Writes the lines made so far, in their order, and forgets them. Call it without a lock.
    void Write();

private:
    struct Line
    {
        bool toStandardOutput;
        int level;
        std::string text;
    };
    std::vector<Line> theLines;
};

#endif
