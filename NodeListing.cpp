// Listing the hiddev nodes, and the vendor sysfs gives for one.
#include "NodeListing.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <utility>

namespace
{
const char* const kNodePrefix = "hiddev";
const char* const kSysfsNodes = "/sys/class/usbmisc/";

// The number of a node name "hiddev<digits>", or -1 for any other name.
long NodeNumber(const std::string& aName)
{
    const std::string prefix = kNodePrefix;
    if (aName.size() <= prefix.size() || aName.size() > prefix.size() + 9 || aName.compare(0, prefix.size(), prefix) != 0)
        return -1;
    long number = 0;
    for (size_t i = prefix.size(); i < aName.size(); ++i)
    {
        if (aName[i] < '0' || aName[i] > '9')
            return -1;
        number = number * 10 + (aName[i] - '0');
    }
    return number;
}

// The name of the entry of aDirectory that the link at aPath leads to ("hiddev0" for a link to
// "hiddev0", "./hiddev0" or "/dev/usb/hiddev0" in /dev/usb/), or "" when it leads elsewhere.
std::string LinkedEntry(const std::string& aPath, const std::string& aDirectory)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(aPath.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return "";
    std::string name(target, static_cast<size_t>(length));
    if (name.compare(0, aDirectory.size(), aDirectory) == 0)
        name.erase(0, aDirectory.size());
    else if (name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
    return name.find('/') == std::string::npos ? name : "";
}
}  // namespace

std::vector<std::string> ListHiddevNodes(const std::string& aDirectory)
{
    std::vector<std::string> names;
    try
    {
        Poco::File(aDirectory).list(names);
    }
    catch (const Poco::Exception&)
    {
        return {};
    }
    std::vector<std::pair<long, std::string>> numbered;
    for (const std::string& name : names)
    {
        const long number = NodeNumber(name);
        if (number >= 0)
            numbered.emplace_back(number, name);
    }
    std::sort(numbered.begin(), numbered.end());

    // A link to another entry of the listing (udev may add links beside the kernel's nodes) is that
    // node again: only where it leads is kept.
    std::set<std::string> listed;
    for (const auto& numberAndName : numbered)
        listed.insert(numberAndName.second);
    std::vector<std::string> nodes;
    for (const auto& numberAndName : numbered)
    {
        const std::string path = aDirectory + numberAndName.second;
        struct stat link;
        if (lstat(path.c_str(), &link) != 0)
            continue;  // gone since the listing
        if (S_ISLNK(link.st_mode) && listed.count(LinkedEntry(path, aDirectory)) != 0)
            continue;
        nodes.push_back(path);
    }
    return nodes;
}

int SysfsVendorOf(const std::string& aName)
{
    std::ifstream attribute(std::string(kSysfsNodes) + aName + "/device/../idVendor");
    std::string text;
    if (!(attribute >> text) || text.empty() || text.size() > 4)
        return -1;
    char* end = nullptr;
    errno = 0;
    const long vendor = std::strtol(text.c_str(), &end, 16);
    if (errno != 0 || end == nullptr || *end != '\0' || vendor < 0)
        return -1;
    return static_cast<int>(vendor);
}
