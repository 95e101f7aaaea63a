// Records every message that the library hands to its log sink, for the test to read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct LogLine
{
    int level;
    std::string text;
};

// Installs the recording sink for its lifetime (removes it again afterwards) and starts empty.
// The sink is the library's one global sink: one LogCapture at a time.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    std::vector<std::string> Texts() const;
    // Lines from position aMark on (a mark is a former Size()).
    std::vector<LogLine> LinesSince(size_t aMark) const;
    size_t Size() const;
    void Clear();

    int Count(const std::string& aText) const;
    bool Contains(const std::string& aText) const { return Count(aText) > 0; }
    // The level of the first line with exactly this text, or -1.
    int LevelOf(const std::string& aText) const;
    // Calls aHook with every line, after recording it, on the thread that logs it and outside the
    // capture's lock: a hook may block that thread or throw out of the library's LogDebug. An empty
    // function removes it. Set it before the lines it is meant for can arrive.
    void SetHook(std::function<void(const LogLine&)> aHook);

    // True once aCount lines with exactly this text have arrived; false on timeout.
    bool WaitFor(const std::string& aText, int aCount = 1,
                 std::chrono::milliseconds aTimeout = std::chrono::seconds(5)) const;
};

// The texts of the lines, one per row, for failure messages.
std::string Dump(const std::vector<LogLine>& aLines);
