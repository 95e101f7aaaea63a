// The library's lines: the log sink, standard output, and the lines a call makes under a lock and
// writes once it has let go of it (PendingLines).
#include "PendingLines.h"
#include "UsbUps.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>

namespace
{
const int kLogTextSize = 256;

// The text of one log line: printf-style, cut to 255 characters.
struct LogText
{
    char text[kLogTextSize];
    LogText(const char* aFormat, va_list anArguments) { std::vsnprintf(text, sizeof text, aFormat, anArguments); }
};
}  // namespace

std::atomic<logFunctionPtr> UsbUps::theLogFunctionPtr{nullptr};

void UsbUps::SetLogFunction(logFunctionPtr aLogFunctionPointer)
{
    theLogFunctionPtr = aLogFunctionPointer;
}

void UsbUps::LogDebug(int alogLevel, const char* formatStr, ...)
{
    logFunctionPtr sink = theLogFunctionPtr.load();
    if (sink == nullptr)
        return;
    va_list arguments;
    va_start(arguments, formatStr);
    const LogText line(formatStr, arguments);
    va_end(arguments);
    sink(alogLevel, line.text);
}

void UsbUps::WriteLine(const std::string& aText)
{
    std::cout << (aText + "\n") << std::flush;
}

void PendingLines::Log(int aLevel, const char* aFormat, ...)
{
    if (UsbUps::theLogFunctionPtr.load() == nullptr)
        return;
    va_list arguments;
    va_start(arguments, aFormat);
    const LogText line(aFormat, arguments);
    va_end(arguments);
    theLines.push_back(Line{false, aLevel, line.text});
}

void PendingLines::Print(const std::string& aText)
{
    theLines.push_back(Line{true, 0, aText});
}

void PendingLines::Write()
{
    std::vector<Line> lines;
    lines.swap(theLines);
    for (const Line& line : lines)
    {
        if (line.toStandardOutput)
        {
            UsbUps::WriteLine(line.text);
        }
        else if (logFunctionPtr sink = UsbUps::theLogFunctionPtr.load())
        {
            sink(line.level, line.text.c_str());
        }
    }
}
