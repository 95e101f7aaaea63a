// Runs the library in a process of its own, beside the emulated UPS.
//
// The process that holds the UpsEmulator starts this same executable again with "--client <fd>" and
// what follows; the child inherits the preloads and umockdev's testbed (UMOCKDEV_DIR), so it reaches the
// emulated nodes, while the emulator's threads, descriptors and memory stay in the parent. Measurements
// of the child's /proc/self therefore see the library and nothing of the emulator.
//
// The child reports figures as "name value" lines on the descriptor it is given; its standard output
// (the library's progress lines) goes to /dev/null, its standard error stays the parent's.
#ifndef NORVIA_HARDENING_CLIENT_PROCESS_H
#define NORVIA_HARDENING_CLIENT_PROCESS_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace hardening
{
struct ClientOutcome
{
    bool exitedNormally = false;
    int exitStatus = -1;
    std::map<std::string, double> figures;  // the "name value" lines
    std::vector<std::string> lines;          // every line, in order
};

// Starts "<this executable> --client <fd> anArguments..." and waits for it to end.
ClientOutcome RunClient(const std::vector<std::string>& anArguments);

// In the child: true when argv holds "--client <fd>"; then aReport is opened on that descriptor and
// anArguments holds what came after it.
bool IsClient(int argc, char** argv, FILE** aReport, std::vector<std::string>* anArguments);

// Counts of this process's entries in /proc/self/fd and /proc/self/task, its resident set in bytes
// (/proc/self/statm) and the CPU time of all its threads in seconds (getrusage).
int OpenDescriptors();
int Threads();
long ResidentBytes();
double ProcessCpuSeconds();
}  // namespace hardening

#endif
