// The background task of one open UsbUps object: it repeats the listening pass
// (wait for a write, read the answer, publish a row) until it is cancelled.
#ifndef NORVIA_INPUT_REPORT_LISTENING_TASK_H
#define NORVIA_INPUT_REPORT_LISTENING_TASK_H

#include <Poco/Task.h>

#include <string>

class InputReportListeningTask : public Poco::Task
{
public:
    // anArgList is the UsbUps object whose passes the task runs, or null.
    // Writes "<name>: Constructed" to standard output.
    InputReportListeningTask(const std::string& aTaskName, void* anArgList);
    ~InputReportListeningTask() override;

    void runTask() override;

private:
    void* theArgList;
};

#endif
