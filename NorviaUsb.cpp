// The Java bridge: the load hook, the log sink and the natives of the host
// classes NorviaUsb (discovery) and UsbUps (one device) of the package
// com.norvia.components.PolybeamSlave.protocols.usb, and those that only the
// Java API (com.norvia.usb) uses, on the same handles.
//
// Every native returns its empty result (false, 0 or null) for a zero handle or
// one that create did not return (the latter logged),
// and no C++ exception leaves a native: each one is caught, logged and turned
// into that empty result.
#include "Immortal.h"
#include "ModifiedUtf8.h"
#include "UsbUps.h"

#include <jni.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#define NATIVE(aClass, aMethod) Java_com_norvia_components_PolybeamSlave_protocols_usb_##aClass##_##aMethod
#define API_NATIVE(aClass, aMethod) Java_com_norvia_usb_##aClass##_##aMethod
#define EXPORT extern "C" JNIEXPORT

namespace
{
const jint kJniVersion = 0x10002;  // JNI 1.2
const int kMaxDiscoveredDevices = 5;
// The API's discovery: more UPSes than the kernel has hiddev minors, and six strings for each.
const int kMaxApiDiscoveredDevices = 1024;
const jsize kApiDiscoveryFields = 6;
const DWORD kApiWriteTimeOut = 250;  // only logged, as the host's writes
const char* const kAddPowerDeviceSignature = "(Ljava/lang/String;Ljava/lang/String;)V";

JavaVM* theJavaVM = nullptr;

// Messages are staged here before they go to the device; rows are copied here, and
// the direct buffers handed to the host lie over it. One of each for the library,
// both under UsbUps::theStagingMutex, held only while copying.
BYTE sReusableMessageBuffer[255] GUARDED_BY(UsbUps::theStagingMutex);
BYTE tempBuffer[kDefaultInputReportByteLength] GUARDED_BY(UsbUps::theStagingMutex);

JNIEnv* JNI_GetEnv()
{
    if (theJavaVM == nullptr)
        return nullptr;
    JNIEnv* env = nullptr;
    theJavaVM->GetEnv(reinterpret_cast<void**>(&env), kJniVersion);
    return env;
}

// The sink installed at load: accepts every message and discards it.
void logToJava(int /*aLoggingLevel*/, const char* /*aLogString*/)
{
}

// The handles that create returned. A handle is the object's address, but a long
// that the host made up must never be taken for one: every native looks its handle
// up here first. Objects are never deleted, so a handle found stays valid.
struct HandleSet
{
    Mutex mutex;
    std::set<jlong> handles GUARDED_BY(mutex);
};

jlong HandleOf(UsbUps* anObject)
{
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(anObject));
}

// The object behind a handle that create returned, or null: for 0 silently, for any
// other value with one LOG_ERROR line. The whole 64 bits are compared, so a value
// that no address of the platform can hold is unknown too.
UsbUps* ObjectFromHandle(const char* aNative, jlong aHandle)
{
    if (aHandle == 0)
        return nullptr;
    {
        HandleSet& known = Immortal<HandleSet>();
        MutexLock lock(known.mutex);
        if (known.handles.count(aHandle) != 0)
            return reinterpret_cast<UsbUps*>(static_cast<std::intptr_t>(aHandle));
    }
    UsbUps::LogDebug(LOG_ERROR, "%s: not a handle of this library: 0x%llx", aNative,
                     static_cast<unsigned long long>(aHandle));
    return nullptr;
}

// Runs aBody; an escaping exception is logged and answered with anEmptyResult.
template <typename Result, typename Body>
Result Guarded(const char* aNative, Result anEmptyResult, Body aBody)
{
    try
    {
        return aBody();
    }
    catch (const std::exception& error)
    {
        UsbUps::LogDebug(LOG_ERROR, "%s: %s", aNative, error.what());
    }
    catch (...)
    {
        UsbUps::LogDebug(LOG_ERROR, "%s: unknown exception", aNative);
    }
    return anEmptyResult;
}

// What every handle native does: its body runs inside Guarded, given the object behind the
// handle; a handle without an object (0, or one that create did not return) gets anEmptyResult.
template <typename Result, typename Body>
Result WithObject(const char* aNative, jlong aHandle, Result anEmptyResult, Body aBody)
{
    return Guarded<Result>(aNative, anEmptyResult, [&]() -> Result {
        UsbUps* pUPS = ObjectFromHandle(aNative, aHandle);
        return pUPS == nullptr ? anEmptyResult : aBody(*pUPS);
    });
}

// The elements of a Java byte array, released (mode 0) when it goes out of scope or by Release.
class ByteArrayElements
{
public:
    ByteArrayElements(JNIEnv* env, jbyteArray anArray)
        : theEnv(env), theArray(anArray), theElements(env->GetByteArrayElements(anArray, nullptr))
    {
    }
    ~ByteArrayElements() { Release(); }
    ByteArrayElements(const ByteArrayElements&) = delete;
    ByteArrayElements& operator=(const ByteArrayElements&) = delete;

    void Release()
    {
        if (theElements != nullptr)
            theEnv->ReleaseByteArrayElements(theArray, theElements, 0);
        theElements = nullptr;
    }
    // Null when the virtual machine could not provide them.
    const jbyte* get() const { return theElements; }

private:
    JNIEnv* theEnv;
    jbyteArray theArray;
    jbyte* theElements;
};

// The modified UTF-8 characters of a Java string, released when it goes out of scope.
class StringChars
{
public:
    StringChars(JNIEnv* env, jstring aString) : theEnv(env), theString(aString), theChars(nullptr)
    {
        if (aString != nullptr)
            theChars = env->GetStringUTFChars(aString, nullptr);
    }
    ~StringChars()
    {
        if (theChars != nullptr)
            theEnv->ReleaseStringUTFChars(theString, theChars);
    }
    StringChars(const StringChars&) = delete;
    StringChars& operator=(const StringChars&) = delete;

    // False when the string was given but its characters could not be had.
    bool ok() const { return theString == nullptr || theChars != nullptr; }
    const char* get() const { return theChars; }

private:
    JNIEnv* theEnv;
    jstring theString;
    const char* theChars;
};

// A Java string of a zero-terminated field of aFieldSize bytes, made valid
// modified UTF-8 first: the device's bytes are not to be trusted.
jstring NewJavaString(JNIEnv* env, const char* aField, size_t aFieldSize)
{
    char text[sizeof(UPSDiscoveryInfo::m_SerialNumber) + 1];
    if (aFieldSize > sizeof text - 1)
        aFieldSize = sizeof text - 1;
    ToModifiedUtf8(aField, aFieldSize, text);
    return env->NewStringUTF(text);
}

BOOL addToList(JNIEnv* env, jobject obj, UPSDiscoveryInfo* pInfo)
{
    if (pInfo == nullptr)
        return FALSE;
    jclass hostClass = env->GetObjectClass(obj);
    jmethodID addPowerDevice = env->GetMethodID(hostClass, "addPowerDevice", kAddPowerDeviceSignature);
    env->DeleteLocalRef(hostClass);
    if (addPowerDevice == nullptr)
        return FALSE;

    jstring jpath_str = NewJavaString(env, pInfo->m_DevicePathInfo, sizeof pInfo->m_DevicePathInfo);
    if (jpath_str == nullptr)
        return FALSE;
    jstring j_serial_no = NewJavaString(env, pInfo->m_SerialNumber, sizeof pInfo->m_SerialNumber);
    if (j_serial_no == nullptr)
    {
        env->DeleteLocalRef(jpath_str);
        return FALSE;
    }
    env->CallVoidMethod(obj, addPowerDevice, jpath_str, j_serial_no);
    bool threw = env->ExceptionCheck();
    env->DeleteLocalRef(jpath_str);
    env->DeleteLocalRef(j_serial_no);
    // A callback that threw ends the discovery; the host sees its exception.
    return threw ? FALSE : TRUE;
}

// Makes the Java object for a value block that GetData returned, by its type code.
jobject ValueBlockToJava(JNIEnv* env, const void* aBlock, jint aType)
{
    jobject result = nullptr;
    if (aType == kTypeString)
    {
        jclass stringClass = env->FindClass("java/lang/String");
        if (stringClass == nullptr)
            return nullptr;
        jmethodID constructor = env->GetMethodID(stringClass, "<init>", "([B)V");
        if (constructor != nullptr && env->EnsureLocalCapacity(2) == 0)
        {
            const char* text = static_cast<const char*>(aBlock);
            jsize len = static_cast<jsize>(std::strlen(text));
            jbyteArray bytes = env->NewByteArray(len);
            if (bytes != nullptr)
            {
                env->SetByteArrayRegion(bytes, 0, len, reinterpret_cast<const jbyte*>(text));
                result = env->NewObject(stringClass, constructor, bytes);
                env->DeleteLocalRef(bytes);
            }
        }
        env->DeleteLocalRef(stringClass);
    }
    else if (aType == kTypeButton)
    {
        jclass booleanClass = env->FindClass("java/lang/Boolean");
        if (booleanClass == nullptr)
            return nullptr;
        jmethodID constructor = env->GetMethodID(booleanClass, "<init>", "(Z)V");
        if (constructor != nullptr)
            result = env->NewObject(booleanClass, constructor,
                                    static_cast<jboolean>(*static_cast<const BOOL*>(aBlock) & 0xFF));
        env->DeleteLocalRef(booleanClass);
    }
    else
    {
        jclass integerClass = env->FindClass("java/lang/Integer");
        if (integerClass == nullptr)
            return nullptr;
        jmethodID constructor = env->GetMethodID(integerClass, "<init>", "(I)V");
        jint value = aType == kTypeBitmask ? static_cast<jint>(*static_cast<const ULONG*>(aBlock))
                                           : static_cast<jint>(*static_cast<const std::int32_t*>(aBlock));
        if (constructor != nullptr)
            result = env->NewObject(integerClass, constructor, value);
        env->DeleteLocalRef(integerClass);
    }
    return result;
}

// A USB address as the API takes it: bus << 32 | device << 16 | interface; -1 when any part is unknown.
jlong PackedAddress(const UsbAddress& anAddress)
{
    if (anAddress.bus < 0 || anAddress.device < 0 || anAddress.interface < 0)
        return -1;
    return (static_cast<jlong>(anAddress.bus) << 32) | (static_cast<jlong>(anAddress.device & 0xFFFF) << 16) |
           static_cast<jlong>(anAddress.interface & 0xFFFF);
}

// Sets element anIndex of the array to a new string of aText (null when aText is), and lets go of
// the local reference; false when the string could not be made or the call threw.
bool SetStringElement(JNIEnv* env, jobjectArray anArray, jsize anIndex, jstring aText)
{
    if (aText == nullptr)
        return false;
    env->SetObjectArrayElement(anArray, anIndex, aText);
    env->DeleteLocalRef(aText);
    return !env->ExceptionCheck();
}

jstring NewDecimalString(JNIEnv* env, long long aValue)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lld", aValue);
    return env->NewStringUTF(text);
}

// The Java API's message argument (1 to 63 bytes) copied into aMessage; its length, or 0 for a null or
// refused array (nothing copied then) or when the copy raised an exception.
BYTE CopyApiMessage(JNIEnv* env, jbyteArray anArray, BYTE (&aMessage)[kDefaultInputReportByteLength])
{
    if (anArray == nullptr)
        return 0;
    const jsize length = env->GetArrayLength(anArray);
    if (length < 1 || length > kDefaultInputReportByteLength - 1)
        return 0;
    env->GetByteArrayRegion(anArray, 0, length, reinterpret_cast<jbyte*>(aMessage));
    return env->ExceptionCheck() ? 0 : static_cast<BYTE>(length);
}
}  // namespace

// ---------------------------------------------------------------------------
// Load hook

EXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/)
{
    theJavaVM = vm;
    if (JNI_GetEnv() == nullptr)
        return -1;
    UsbUps::SetLogFunction(logToJava);
    return kJniVersion;
}

// ---------------------------------------------------------------------------
// Discovery natives

EXPORT jint JNICALL NATIVE(NorviaUsb, enumPowerDevicesNative)(JNIEnv* env, jobject obj)
{
    return Guarded<jint>("enumPowerDevicesNative", 0, [&]() -> jint {
        jint result = 0;
        UPSDiscoveryInfo powerDevicesArray[kMaxDiscoveredDevices];
        int numDevices =
            UsbUps::EnumPowerDevices(kMaxDiscoveredDevices, reinterpret_cast<UPSDiscoveryInfo**>(powerDevicesArray));
        for (int i = 0; i < numDevices; ++i)
        {
            if (!addToList(env, obj, &powerDevicesArray[i]))
                break;
            ++result;
        }
        return result;
    });
}

EXPORT jint JNICALL NATIVE(NorviaUsb, installNativeDIFX)(JNIEnv*, jobject, jstring)
{
    return 0;
}

EXPORT jint JNICALL NATIVE(NorviaUsb, installNative)(JNIEnv*, jobject, jstring)
{
    return 0;
}

EXPORT jint JNICALL NATIVE(NorviaUsb, uninstallNative)(JNIEnv*, jobject, jstring)
{
    return 0;
}

// ---------------------------------------------------------------------------
// Device handle natives

EXPORT jlong JNICALL NATIVE(UsbUps, create)(JNIEnv* env, jobject, jstring aPath, jstring aKey)
{
    return Guarded<jlong>("create", 0, [&]() -> jlong {
        StringChars dev_path(env, aPath);
        if (!dev_path.ok())
            return 0;
        StringChars dev_key(env, aKey);
        if (!dev_key.ok())
            return 0;
        UsbUps* pUPS = new (std::nothrow) UsbUps(dev_path.get(), dev_key.get());
        if (pUPS == nullptr)
            return 0;
        // Should the set have no room, the object stays unreachable (objects are never
        // deleted: its destructor would wait for the whole task pool).
        HandleSet& known = Immortal<HandleSet>();
        MutexLock lock(known.mutex);
        known.handles.insert(HandleOf(pUPS));
        return HandleOf(pUPS);
    });
}

EXPORT void JNICALL NATIVE(UsbUps, destroy)(JNIEnv*, jobject, jlong cobj)
{
    // Objects live until the process ends: the handle stays valid. A made-up one is still reported.
    WithObject<bool>("destroy", cobj, false, [](UsbUps&) { return true; });
}

EXPORT jboolean JNICALL NATIVE(UsbUps, isPowerDeviceOpen)(JNIEnv*, jobject, jlong aNativeObjPtr)
{
    return WithObject<jboolean>("isPowerDeviceOpen", aNativeObjPtr, JNI_FALSE, [](UsbUps& ups) -> jboolean {
        return static_cast<jboolean>(ups.IsDeviceOpen() & 0xFF);
    });
}

EXPORT jboolean JNICALL NATIVE(UsbUps, openPowerDevice)(JNIEnv*, jobject, jlong aNativeObjPtr)
{
    return WithObject<jboolean>("openPowerDevice", aNativeObjPtr, JNI_FALSE, [](UsbUps& ups) -> jboolean {
        return static_cast<jboolean>(ups.OpenDevice() & 0xFF);
    });
}

EXPORT jboolean JNICALL NATIVE(UsbUps, closePowerDevice)(JNIEnv*, jobject, jlong aNativeObjPtr)
{
    return WithObject<jboolean>("closePowerDevice", aNativeObjPtr, JNI_FALSE, [](UsbUps& ups) -> jboolean {
        ups.CloseDevice();
        return JNI_TRUE;
    });
}

EXPORT jshort JNICALL NATIVE(UsbUps, getVendorID)(JNIEnv*, jobject, jlong aNativeObjPtr)
{
    return WithObject<jshort>("getVendorID", aNativeObjPtr, 0,
                              [](UsbUps& ups) { return static_cast<jshort>(ups.getVendorID()); });
}

EXPORT jshort JNICALL NATIVE(UsbUps, getProductID)(JNIEnv*, jobject, jlong aNativeObjPtr)
{
    return WithObject<jshort>("getProductID", aNativeObjPtr, 0,
                              [](UsbUps& ups) { return static_cast<jshort>(ups.getProductID()); });
}

EXPORT jobject JNICALL NATIVE(UsbUps, get)(JNIEnv* env, jobject, jlong aNativeObjPtr, jstring aPath, jint aType)
{
    return WithObject<jobject>("get", aNativeObjPtr, nullptr, [&](UsbUps& ups) -> jobject {
        StringChars path_str(env, aPath);
        if (!path_str.ok() || path_str.get() == nullptr)
            return nullptr;
        jobject ret_data = nullptr;
        void* block = ups.GetData(path_str.get(), aType);
        if (block != nullptr)
        {
            ret_data = ValueBlockToJava(env, block, aType);
            std::free(block);
        }
        return ret_data;
    });
}

EXPORT jboolean JNICALL NATIVE(UsbUps, set)(JNIEnv*, jobject, jlong cobj, jstring, jstring, jint)
{
    // Not provided: false for every input; a made-up handle is still reported.
    return WithObject<jboolean>("set", cobj, JNI_FALSE, [](UsbUps&) { return JNI_FALSE; });
}

EXPORT jobject JNICALL NATIVE(UsbUps, getRange)(JNIEnv*, jobject, jlong cobj, jstring, jint)
{
    // Not provided: null for every input; a made-up handle is still reported.
    return WithObject<jobject>("getRange", cobj, nullptr, [](UsbUps&) -> jobject { return nullptr; });
}

// ---------------------------------------------------------------------------
// Message natives
//
// The staging buffers are the library's, one for all calls and objects: each call copies in and out
// of them under the staging lock and talks to the device with a copy of its own, so two threads never
// mix their messages or rows, and no wait (for an owed answer, the device or a row) holds the lock.

EXPORT jboolean JNICALL NATIVE(UsbUps, writeMultiByteMessage)(JNIEnv* env, jobject, jlong aNativeObjPtr,
                                                              jbyteArray aReportBytes)
{
    return WithObject<jboolean>("writeMultiByteMessage", aNativeObjPtr, JNI_FALSE, [&](UsbUps& ups) -> jboolean {
        if (aReportBytes == nullptr)
            return JNI_FALSE;
        BYTE message[sizeof sReusableMessageBuffer];
        jsize numBytes = 0;
        {
            ByteArrayElements pBytes(env, aReportBytes);
            if (pBytes.get() == nullptr)
                return JNI_FALSE;  // nothing to send: never pass on a buffer of zeros
            numBytes = env->GetArrayLength(aReportBytes);
            if (numBytes >= 1 && numBytes <= static_cast<jsize>(sizeof sReusableMessageBuffer))
            {
                MutexLock staging(UsbUps::theStagingMutex);
                std::memset(sReusableMessageBuffer, 0, sizeof sReusableMessageBuffer);
                std::memcpy(sReusableMessageBuffer, pBytes.get(), static_cast<size_t>(numBytes));
                std::memcpy(message, sReusableMessageBuffer, sizeof message);
            }
        }  // the elements are released before the device call, which can wait
        jboolean bResult = JNI_FALSE;
        if (numBytes >= 1 && numBytes <= static_cast<jsize>(sizeof sReusableMessageBuffer))
            bResult = static_cast<jboolean>(ups.writeMultiByteMessage(message, static_cast<BYTE>(numBytes)) & 0xFF);
        if (!bResult)
            logToJava(LOG_DEBUG, "writeMultiByteMessage() returned FALSE");
        return bResult;
    });
}

EXPORT jboolean JNICALL NATIVE(UsbUps, writeSingleByteCommand)(JNIEnv*, jobject, jlong aNativeObjPtr, jbyte aCommand)
{
    return WithObject<jboolean>("writeSingleByteCommand", aNativeObjPtr, JNI_FALSE, [&](UsbUps& ups) -> jboolean {
        jboolean result = static_cast<jboolean>(ups.writeSingleByteCommand(static_cast<BYTE>(aCommand)) & 0xFF);
        if (!result)
            logToJava(LOG_DEBUG, "writeSingleByteCommand() returned FALSE");
        return result;
    });
}

EXPORT jobject JNICALL NATIVE(UsbUps, readPolybeamRow)(JNIEnv* env, jobject, jlong aNativeObjPtr)
{
    return WithObject<jobject>("readPolybeamRow", aNativeObjPtr, nullptr, [&](UsbUps& ups) -> jobject {
        BYTE row[sizeof tempBuffer];
        if (!ups.copyPolybeamRow(row, sizeof row))
            return nullptr;
        {
            MutexLock staging(UsbUps::theStagingMutex);
            std::memcpy(tempBuffer, row, sizeof tempBuffer);
        }
        return env->NewDirectByteBuffer(tempBuffer, sizeof tempBuffer);
    });
}

// ---------------------------------------------------------------------------
// The Java API's natives (class com.norvia.usb.DeviceNatives, static methods)

// The USB address of the device the object's last opening reached, as bus << 32 | device << 16 |
// interface; -1 before its first opening (and for a handle without an object).
EXPORT jlong JNICALL API_NATIVE(DeviceNatives, usbAddress)(JNIEnv*, jclass, jlong aNativeObjPtr)
{
    return WithObject<jlong>("usbAddress", aNativeObjPtr, -1,
                             [](UsbUps& ups) -> jlong { return PackedAddress(ups.getUsbAddress()); });
}

// Whether the object's open session found its device gone (see UsbUps::IsDeviceGone).
EXPORT jboolean JNICALL API_NATIVE(DeviceNatives, deviceGone)(JNIEnv*, jclass, jlong aNativeObjPtr)
{
    return WithObject<jboolean>("deviceGone", aNativeObjPtr, JNI_FALSE, [](UsbUps& ups) -> jboolean {
        return ups.IsDeviceGone() ? JNI_TRUE : JNI_FALSE;
    });
}

// The node paths of the last discovery, in its order ("/dev/usb/hiddev1", ...; the first is the one an
// opening takes): an empty array when it found no UPS. Null when the array or one of its strings could
// not be made (the virtual machine's exception is then pending).
EXPORT jobjectArray JNICALL API_NATIVE(DeviceNatives, discoveredNodes)(JNIEnv* env, jclass)
{
    return Guarded<jobjectArray>("discoveredNodes", nullptr, [&]() -> jobjectArray {
        const std::vector<std::string> paths = UsbUps::DiscoveredPaths();
        jclass stringClass = env->FindClass("java/lang/String");
        if (stringClass == nullptr)
            return nullptr;
        jobjectArray result = env->NewObjectArray(static_cast<jsize>(paths.size()), stringClass, nullptr);
        env->DeleteLocalRef(stringClass);
        if (result == nullptr)
            return nullptr;
        for (size_t i = 0; i < paths.size(); ++i)
        {
            // The paths are the listing's names ("hiddev" and digits): plain ASCII, valid modified UTF-8.
            jstring path = env->NewStringUTF(paths[i].c_str());
            if (path == nullptr)
            {
                env->DeleteLocalRef(result);
                return nullptr;
            }
            env->SetObjectArrayElement(result, static_cast<jsize>(i), path);
            env->DeleteLocalRef(path);
            if (env->ExceptionCheck())
            {
                env->DeleteLocalRef(result);
                return nullptr;
            }
        }
        return result;
    });
}

// Every UPS a discovery finds (the same probe, lines and new path list as enumPowerDevicesNative),
// in the path list's order, as six strings each: the node's path, the record's path text, its serial,
// the vendor and product IDs and the packed USB address (decimal). Null when the array could not be
// made (the virtual machine's exception is then pending).
EXPORT jobjectArray JNICALL API_NATIVE(DeviceNatives, discover)(JNIEnv* env, jclass)
{
    return Guarded<jobjectArray>("discover", nullptr, [&]() -> jobjectArray {
        const std::vector<DiscoveredUps> found = UsbUps::DiscoverPowerDevices(kMaxApiDiscoveredDevices);
        jclass stringClass = env->FindClass("java/lang/String");
        if (stringClass == nullptr)
            return nullptr;
        jobjectArray result =
            env->NewObjectArray(static_cast<jsize>(found.size()) * kApiDiscoveryFields, stringClass, nullptr);
        env->DeleteLocalRef(stringClass);
        if (result == nullptr)
            return nullptr;
        jsize at = 0;
        for (const DiscoveredUps& ups : found)
        {
            const UPSDiscoveryInfo& record = ups.record;
            if (!SetStringElement(env, result, at++, env->NewStringUTF(ups.path.c_str())) ||
                !SetStringElement(env, result, at++,
                                  NewJavaString(env, record.m_DevicePathInfo, sizeof record.m_DevicePathInfo)) ||
                !SetStringElement(env, result, at++,
                                  NewJavaString(env, record.m_SerialNumber, sizeof record.m_SerialNumber)) ||
                !SetStringElement(env, result, at++, NewDecimalString(env, ups.vendorID)) ||
                !SetStringElement(env, result, at++, NewDecimalString(env, ups.productID)) ||
                !SetStringElement(env, result, at++, NewDecimalString(env, PackedAddress(ups.address))))
            {
                env->DeleteLocalRef(result);
                return nullptr;
            }
        }
        return result;
    });
}

// Opens the object on the node at aNode (see UsbUps::OpenDeviceAt); false for a null or unreadable path.
EXPORT jboolean JNICALL API_NATIVE(DeviceNatives, openAt)(JNIEnv* env, jclass, jlong aNativeObjPtr, jstring aNode)
{
    return WithObject<jboolean>("openAt", aNativeObjPtr, JNI_FALSE, [&](UsbUps& ups) -> jboolean {
        if (aNode == nullptr)
            return JNI_FALSE;
        std::string node;
        {
            StringChars chars(env, aNode);
            if (!chars.ok())
                return JNI_FALSE;
            node = chars.get();
        }  // released before the opening, which can wait in the kernel
        return ups.OpenDeviceAt(node.c_str()) ? JNI_TRUE : JNI_FALSE;
    });
}

// Sends a message of 1 to 63 bytes, copied straight into this call's own buffer: no staging buffer
// of the library is shared, so nothing is held while the write waits.
EXPORT jboolean JNICALL API_NATIVE(DeviceNatives, writeMultiByteMessage)(JNIEnv* env, jclass, jlong aNativeObjPtr,
                                                         jbyteArray aMessage)
{
    return WithObject<jboolean>("writeMultiByteMessage", aNativeObjPtr, JNI_FALSE, [&](UsbUps& ups) -> jboolean {
        BYTE message[kDefaultInputReportByteLength] = {};
        const BYTE length = CopyApiMessage(env, aMessage, message);
        if (length == 0)
            return JNI_FALSE;
        return ups.SetReport(length, message, kApiWriteTimeOut) ? JNI_TRUE : JNI_FALSE;
    });
}

// Waits at most 400 ms for the object's row and copies its own latest row (64 bytes) into aRow, which
// must hold at least 64; false when no row came, or for a null or shorter array.
EXPORT jboolean JNICALL API_NATIVE(DeviceNatives, readPolybeamRow)(JNIEnv* env, jclass, jlong aNativeObjPtr,
                                                                   jbyteArray aRow)
{
    return WithObject<jboolean>("readPolybeamRow", aNativeObjPtr, JNI_FALSE, [&](UsbUps& ups) -> jboolean {
        if (aRow == nullptr || env->GetArrayLength(aRow) < kDefaultInputReportByteLength)
            return JNI_FALSE;
        BYTE row[kDefaultInputReportByteLength];
        if (!ups.copyOwnRow(row, sizeof row))
            return JNI_FALSE;
        env->SetByteArrayRegion(aRow, 0, kDefaultInputReportByteLength, reinterpret_cast<const jbyte*>(row));
        return env->ExceptionCheck() ? JNI_FALSE : JNI_TRUE;
    });
}

// ---------------------------------------------------------------------------
// The Java API's exchange natives (class com.norvia.usb.ExchangeNatives, static methods): one exchange's
// write and read, each bounded by what is left of the exchange's deadline. Each call works on copies of
// its own (no staging buffer of the library), so calls on different objects need no common lock.

namespace
{
// ExchangeNatives' answers of write.
const jint kNotSent = 0;
const jint kSent = 1;
const jint kDeadlinePassed = 2;
}  // namespace

// Sends the message (1 to 63 bytes) on the object's device, waiting for its turn on the node (an answer
// owed to an earlier write, or that write's report in the kernel) at most aTimeoutMillis from now.
EXPORT jint JNICALL API_NATIVE(ExchangeNatives, write)(JNIEnv* env, jclass, jlong aNativeObjPtr, jbyteArray aMessage,
                                                       jlong aTimeoutMillis)
{
    return WithObject<jint>("write", aNativeObjPtr, kNotSent, [&](UsbUps& ups) -> jint {
        BYTE message[kDefaultInputReportByteLength] = {};
        const BYTE length = CopyApiMessage(env, aMessage, message);
        if (length == 0)
            return kNotSent;
        const long long timeout = aTimeoutMillis < 0 ? 0 : (aTimeoutMillis > 86400000LL ? 86400000LL : aTimeoutMillis);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        switch (ups.WriteMessageBefore(message, length, deadline))
        {
        case UsbUps::WriteOutcome::Sent:
            return kSent;
        case UsbUps::WriteOutcome::DeadlinePassed:
            return kDeadlinePassed;
        case UsbUps::WriteOutcome::NotSent:
            break;
        }
        return kNotSent;
    });
}

// Waits at most aTimeoutMillis (and never more than a row read's 400 ms) for the row that answers the
// object's write, and copies the object's own latest row (64 bytes, as DeviceNatives.readPolybeamRow)
// into aRow (at least 64 long). True when copied.
EXPORT jboolean JNICALL API_NATIVE(ExchangeNatives, read)(JNIEnv* env, jclass, jlong aNativeObjPtr, jbyteArray aRow,
                                                          jlong aTimeoutMillis)
{
    return WithObject<jboolean>("read", aNativeObjPtr, JNI_FALSE, [&](UsbUps& ups) -> jboolean {
        if (aRow == nullptr || env->GetArrayLength(aRow) < kDefaultInputReportByteLength)
            return JNI_FALSE;
        BYTE row[kDefaultInputReportByteLength];
        const long timeout = aTimeoutMillis < 0 ? 0 : (aTimeoutMillis > kReadRowTimeOut ? kReadRowTimeOut
                                                                                          : static_cast<long>(aTimeoutMillis));
        if (!ups.CopyOwnRowWithin(row, sizeof row, timeout))
            return JNI_FALSE;
        env->SetByteArrayRegion(aRow, 0, sizeof row, reinterpret_cast<const jbyte*>(row));
        return env->ExceptionCheck() ? JNI_FALSE : JNI_TRUE;
    });
}
