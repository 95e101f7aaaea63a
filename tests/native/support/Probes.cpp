#include "Probes.h"

#include <Poco/ThreadPool.h>

#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

int OpenDescriptorCount()
{
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    while (dirent* entry = readdir(directory))
    {
        if (entry->d_name[0] == '.')
            continue;
        // readlink adds no terminator; the zero fill and the spare byte supply it. A longer target
        // is cut at 63 characters, which still leaves the prefix to compare.
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // An entry whose link cannot be read is counted, not skipped.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
            continue;
        ++count;
    }
    closedir(directory);
    return count;
}

bool WaitForPoolUsedAtMost(int aCount, std::chrono::milliseconds aTimeout)
{
    return PollUntil(aTimeout, [&] { return Poco::ThreadPool::defaultPool().used() <= aCount; });
}

bool WaitForDescriptorsAtMost(int aCount, std::chrono::milliseconds aTimeout)
{
    return PollUntil(aTimeout, [&] { return OpenDescriptorCount() <= aCount; });
}

std::string DescribeDescriptors()
{
    // The integer key lists descriptor 2 before 10, whatever order readdir gives.
    std::map<int, std::string> targets;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return "(no /proc/self/fd)";
    while (dirent* entry = readdir(directory))
    {
        if (entry->d_name[0] == '.')
            continue;
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        targets[std::atoi(entry->d_name)] = length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
    }
    closedir(directory);
    std::string text;
    for (const auto& entry : targets)
        text += "  " + std::to_string(entry.first) + " -> " + entry.second + "\n";
    return text;
}

pid_t CurrentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool WaitForTimedSleep(pid_t aThread, std::chrono::milliseconds aTimeout)
{
    const std::string path = "/proc/self/task/" + std::to_string(aThread) + "/syscall";
    return PollUntil(aTimeout, [&] {
        // "NR ARG1 ARG2 ..." in hexadecimal after the number, while the thread sleeps in a system call.
        std::ifstream file(path);
        long number = -1;
        std::string address, operation, value, timeout;
        if (!(file >> number >> address >> operation >> value >> timeout) || number != SYS_futex)
            return false;
        const unsigned long op = std::stoul(operation, nullptr, 16) & ~static_cast<unsigned long>(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
        return op == FUTEX_WAIT_BITSET && std::stoul(timeout, nullptr, 16) != 0;
    });
}
