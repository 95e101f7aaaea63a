// The library's registries (of nodes, open objects, handles and node paths) are made on first use and
// never destroyed: device objects, and the threads that close their descriptors, outlive every static
// of the library at process exit, and must find them still there.
#ifndef NORVIA_IMMORTAL_H
#define NORVIA_IMMORTAL_H

// The one instance of T, made on first use and never destroyed.
template <typename T>
T& Immortal()
{
    static T* theInstance = new T;
    return *theInstance;
}

#endif
