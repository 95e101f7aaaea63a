/*
 * Re-executes the running program as a child that holds the write end of a pipe, then turns what
 * comes back into exit data and parsed figures. RunClient passes the descriptor number as text in
 * argv and IsClient turns it back into a stream, so both must agree on the word order. The parent
 * drains the pipe to its end before it collects the exit status. The measuring functions look at
 * the calling process, so their results depend on which side calls them.
 */
#include "ClientProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace hardening
{
namespace
{
int CountEntries(const char* aFolder)
{
    DIR* folder = opendir(aFolder);
    if (folder == nullptr)
        throw std::runtime_error(std::string("cannot list ") + aFolder);
    int count = 0;
    while (dirent* entry = readdir(folder))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    closedir(folder);
    // opendir holds a descriptor that shows up in this very folder: with 0, 1 and 2 open the loop
    // counts 4, and 3 is returned.
    return count - (std::strcmp(aFolder, "/proc/self/fd") == 0 ? 1 : 0);  // the listing's own descriptor
}
}  // namespace

ClientOutcome RunClient(const std::vector<std::string>& anArguments)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The write end keeps its number in the child: dup2 onto itself clears FD_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, report[1], report[1]);

    std::vector<std::string> words = {"/proc/self/exe", "--client", std::to_string(report[1])};
    words.insert(words.end(), anArguments.begin(), anArguments.end());
    // These pointers lead into words, so words must stay unchanged until posix_spawn has returned.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    std::string self(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find this executable");
    self.resize(static_cast<size_t>(length));

    pid_t child = 0;
    int error = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Left open here, this write end would keep the read loop below from ever seeing end of file.
    close(report[1]);
    if (error != 0)
    {
        close(report[0]);
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(error));
    }

    ClientOutcome outcome;
    std::string text;
    char chunk[4096];
    // Draining comes before waitpid: a child that fills the pipe would block in its write while
    // the parent waited for its exit.
    for (;;)
    {
        ssize_t got = read(report[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(report[0]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    outcome.exitedNormally = WIFEXITED(status);
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        outcome.lines.push_back(line);
        // "threads 4" sets figures["threads"] to 4; a line without a number in second place stays
        // in lines alone, and a repeated name keeps its last value.
        std::istringstream words(line);
        std::string name;
        double value = 0;
        if (words >> name >> value)
            outcome.figures[name] = value;
    }
    return outcome;
}

bool IsClient(int argc, char** argv, FILE** aReport, std::vector<std::string>* anArguments)
{
    if (argc < 3 || std::strcmp(argv[1], "--client") != 0)
        return false;
    *aReport = fdopen(std::atoi(argv[2]), "w");
    if (*aReport == nullptr)
        throw std::runtime_error("cannot open the report descriptor");
    // Line buffering hands over each finished line at once, so lines written before a crash still
    // reach the parent.
    setvbuf(*aReport, nullptr, _IOLBF, 0);
    anArguments->assign(argv + 3, argv + argc);
    return true;
}

int OpenDescriptors()
{
    return CountEntries("/proc/self/fd");
}

int Threads()
{
    return CountEntries("/proc/self/task");
}

long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double ProcessCpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
}  // namespace hardening
