/*
 * Keeps one process-wide list of log lines behind a mutex: RecordingSink appends on whichever
 * thread logs, and the LogCapture methods read or clear that list, so the object itself holds no
 * state. The constructor empties the list before it installs the sink, and the destructor removes
 * the sink before the hook. Readers get copies made under the lock, which stay valid while logging
 * goes on.
 */
#include "LogCapture.h"

#include "UsbUps.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

namespace
{
std::mutex theMutex;
std::condition_variable theArrival;
std::vector<LogLine> theLines;
std::shared_ptr<std::function<void(const LogLine&)>> theHook;  // guarded by theMutex

void RecordingSink(int aLevel, const char* aText)
{
    LogLine line{aLevel, aText};
    std::shared_ptr<std::function<void(const LogLine&)>> hook;
    {
        std::lock_guard<std::mutex> lock(theMutex);
        theLines.push_back(line);
        // The copied pointer keeps the hook alive during its call even if SetHook replaces it
        // meanwhile. The call comes after unlocking, so a hook may use LogCapture itself without
        // deadlock.
        hook = theHook;
    }
    theArrival.notify_all();
    if (hook)
        (*hook)(line);
}

// The caller must hold theMutex; it is not recursive, so this cannot lock it again.
int CountLocked(const std::string& aText)
{
    return static_cast<int>(
        std::count_if(theLines.begin(), theLines.end(), [&](const LogLine& line) { return line.text == aText; }));
}
}  // namespace

LogCapture::LogCapture()
{
    Clear();
    UsbUps::SetLogFunction(RecordingSink);
}

LogCapture::~LogCapture()
{
    UsbUps::SetLogFunction(nullptr);
    SetHook({});
}

void LogCapture::SetHook(std::function<void(const LogLine&)> aHook)
{
    std::lock_guard<std::mutex> lock(theMutex);
    theHook = aHook ? std::make_shared<std::function<void(const LogLine&)>>(std::move(aHook)) : nullptr;
}

std::vector<LogLine> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(theMutex);
    return theLines;
}

std::vector<std::string> LogCapture::Texts() const
{
    std::vector<std::string> texts;
    for (const LogLine& line : Lines())
        texts.push_back(line.text);
    return texts;
}

std::vector<LogLine> LogCapture::LinesSince(size_t aMark) const
{
    std::lock_guard<std::mutex> lock(theMutex);
    // A mark can lie past the end after Clear(), for example 5 with 3 lines left.
    if (aMark >= theLines.size())
        return {};
    return std::vector<LogLine>(theLines.begin() + static_cast<std::ptrdiff_t>(aMark), theLines.end());
}

size_t LogCapture::Size() const
{
    std::lock_guard<std::mutex> lock(theMutex);
    return theLines.size();
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(theMutex);
    theLines.clear();
}

int LogCapture::Count(const std::string& aText) const
{
    std::lock_guard<std::mutex> lock(theMutex);
    return CountLocked(aText);
}

int LogCapture::LevelOf(const std::string& aText) const
{
    std::lock_guard<std::mutex> lock(theMutex);
    for (const LogLine& line : theLines)
        if (line.text == aText)
            return line.level;
    return -1;
}

bool LogCapture::WaitFor(const std::string& aText, int aCount, std::chrono::milliseconds aTimeout) const
{
    std::unique_lock<std::mutex> lock(theMutex);
    // The condition is tested before the first wait, so lines recorded earlier count too.
    return theArrival.wait_for(lock, aTimeout, [&] { return CountLocked(aText) >= aCount; });
}

std::string Dump(const std::vector<LogLine>& aLines)
{
    std::ostringstream out;
    for (const LogLine& line : aLines)
        out << "  [" << line.level << "] " << line.text << "\n";
    return out.str();
}
