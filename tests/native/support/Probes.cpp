#include "Probes.h"

#include <Poco/ThreadPool.h>

#include <dirent.h>

#include <thread>

namespace
{
template <typename Done>
bool PollUntil(std::chrono::milliseconds aTimeout, Done aDone)
{
    auto deadline = std::chrono::steady_clock::now() + aTimeout;
    while (!aDone())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return aDone();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
}  // namespace

int OpenDescriptorCount()
{
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    while (readdir(directory) != nullptr)
        ++count;
    closedir(directory);
    return count;
}

bool WaitForPoolUsedAtMost(int aCount, std::chrono::milliseconds aTimeout)
{
    return PollUntil(aTimeout, [&] { return Poco::ThreadPool::defaultPool().used() <= aCount; });
}

bool WaitForDescriptorCount(int aCount, std::chrono::milliseconds aTimeout)
{
    return PollUntil(aTimeout, [&] { return OpenDescriptorCount() == aCount; });
}
