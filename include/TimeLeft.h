// What is left of a deadline, for the waits that take milliseconds.
#ifndef NORVIA_TIME_LEFT_H
#define NORVIA_TIME_LEFT_H

#include <chrono>

// The whole milliseconds from now until aDeadline; 0 once it has passed.
inline long MillisecondsUntil(std::chrono::steady_clock::time_point aDeadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
}

#endif
