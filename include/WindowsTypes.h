// Type names shared by the device core and the Java bridge.
// All text is narrow (CHAR and TCHAR are char).
#ifndef NORVIA_WINDOWS_TYPES_H
#define NORVIA_WINDOWS_TYPES_H

#include <cstdint>

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef std::uint8_t BYTE;
typedef std::uint8_t UCHAR;
typedef char CHAR;
typedef char TCHAR;
typedef int INT;
typedef std::uint16_t USHORT;
typedef std::uint32_t ULONG;
typedef std::uint32_t DWORD;
typedef void* PVOID;
typedef CHAR* PCHAR;
typedef CHAR* LPSTR;
typedef TCHAR* LPTSTR;
typedef const CHAR* LPCSTR;
typedef const TCHAR* LPCTSTR;

// USB attributes of an opened device, filled by HidD_GetAttributes.
typedef struct _HIDD_ATTRIBUTES
{
    ULONG Size;            // set by the caller; the query neither reads nor changes it
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
} HIDD_ATTRIBUTES, *PHIDD_ATTRIBUTES;

#endif
