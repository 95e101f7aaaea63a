// The objects whose device is open (or opening), which the process's exit closes (UsbUps::
// CloseEveryOpenDevice, in ExitClose.cpp) before the task library's thread pool is torn down: the pool's
// destructor waits about 10 s for every thread that still runs a listening task.
#ifndef NORVIA_EXIT_CLOSE_H
#define NORVIA_EXIT_CLOSE_H

class UsbUps;

// An opening adds its object (and the first one installs the exit's handler); the end of a close, or of
// an opening that does not go on, takes it out again.
void RememberOpenObject(UsbUps* anObject);
void ForgetOpenObject(UsbUps* anObject);

#endif
