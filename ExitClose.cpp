// The exit's close: the objects whose device is open (or opening), and the close of all of them at
// process exit within one deadline, through each object's two close steps (BeginCloseLocked and
// EndCloseLocked, whose lines are written after its lifecycle lock is let go).
#include "ExitClose.h"

#include "Immortal.h"
#include "InputReportListeningTask.h"
#include "Locks.h"
#include "PendingLines.h"
#include "TimeLeft.h"
#include "UsbUps.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace
{
const long kExitCloseTimeOutMs = 2000;  // the exit closes every open object within this

struct OpenObjectSet
{
    Mutex mutex;
    std::set<UsbUps*> objects GUARDED_BY(mutex);
};
}  // namespace

void UsbUps::CloseEveryOpenDevice()
{
    std::vector<UsbUps*> stillOpen;
    {
        OpenObjectSet& open = Immortal<OpenObjectSet>();
        MutexLock lock(open.mutex);
        stillOpen.assign(open.objects.begin(), open.objects.end());
    }
    // One deadline for all: every close begins first, so that the tasks, told to stop, end side by side;
    // then each close waits for its task with what is left of the time and ends. The lifecycle locks are
    // held only for steps that never wait; the lines go out after each of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitCloseTimeOutMs);
    struct Closing
    {
        UsbUps* object;
        InputReportListeningTask* task;
    };
    std::vector<Closing> closing;
    for (UsbUps* ups : stillOpen)
    {
        InputReportListeningTask* task = nullptr;
        if (ups->BeginCloseLocked(&task))
            closing.push_back(Closing{ups, task});
    }
    std::vector<DescriptorToClose> descriptors;
    for (const Closing& entry : closing)
    {
        if (entry.task != nullptr)
            entry.task->WaitUntilEnded(MillisecondsUntil(deadline));
        TaskReferences released;
        descriptors.push_back(entry.object->EndCloseLocked(entry.task, released));
        if (entry.task != nullptr)
            released.push_back(entry.task);
        ReleaseTasks(released);
    }
    // The descriptors' close(2) calls run on threads of their own: waited for within the deadline.
    for (const DescriptorToClose& descriptor : descriptors)
        GiveBack(descriptor, deadline);
}

bool UsbUps::BeginCloseLocked(InputReportListeningTask** aTask)
{
    PendingLines lines;
    MutexLock lifecycle(theLifecycleMutex);
    return BeginClose(lines, aTask);
}

UsbUps::DescriptorToClose UsbUps::EndCloseLocked(InputReportListeningTask* aTask, TaskReferences& aReleased)
{
    PendingLines lines;
    MutexLock lifecycle(theLifecycleMutex);
    return EndClose(aTask, lines, aReleased);
}

void RememberOpenObject(UsbUps* anObject)
{
    // The task library was loaded before this library, so its pool outlives the handler.
    static std::once_flag theExitHandlerRegistered;
    std::call_once(theExitHandlerRegistered, [] { std::atexit(UsbUps::CloseEveryOpenDevice); });
    OpenObjectSet& open = Immortal<OpenObjectSet>();
    MutexLock lock(open.mutex);
    open.objects.insert(anObject);
}

void ForgetOpenObject(UsbUps* anObject)
{
    OpenObjectSet& open = Immortal<OpenObjectSet>();
    MutexLock lock(open.mutex);
    open.objects.erase(anObject);
}
