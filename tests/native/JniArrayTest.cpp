// The message native writeMultiByteMessage called through a JNIEnv without a JVM: every path
// releases the array elements it got, once, with a mode that frees them. A JVM does not report a
// missing release (the elements leak with every write), so the table of functions counts them here.
#include "DeviceFixture.h"

#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
jlong Java_com_norvia_components_PolybeamSlave_protocols_usb_UsbUps_create(JNIEnv*, jobject, jstring, jstring);
jboolean Java_com_norvia_components_PolybeamSlave_protocols_usb_UsbUps_openPowerDevice(JNIEnv*, jobject, jlong);
jboolean Java_com_norvia_components_PolybeamSlave_protocols_usb_UsbUps_closePowerDevice(JNIEnv*, jobject, jlong);
jboolean Java_com_norvia_components_PolybeamSlave_protocols_usb_UsbUps_writeMultiByteMessage(JNIEnv*, jobject, jlong,
                                                                                           jbyteArray);
}

namespace native
{
namespace
{
// Any JNI function the natives were not expected to call.
void UnexpectedJniCall()
{
    std::fprintf(stderr, "a native called a JNI function that this fake JNIEnv does not provide\n");
    std::abort();
}

// A Java byte array, as far as the fake JNIEnv knows it.
struct FakeByteArray
{
    std::vector<jbyte> bytes;
};

// A JNIEnv whose only working functions are those of byte array elements. It hands out a copy of
// the array's bytes (as a JVM may) and keeps a record of each copy until it is released.
class ArrayCountingEnv
{
public:
    ArrayCountingEnv()
    {
        void (*trap)() = UnexpectedJniCall;
        void** slots = reinterpret_cast<void**>(&theTable);
        for (size_t i = 0; i < sizeof theTable / sizeof(void*); ++i)
            std::memcpy(&slots[i], &trap, sizeof trap);
        theTable.GetArrayLength = GetArrayLength;
        theTable.GetByteArrayElements = GetByteArrayElements;
        theTable.ReleaseByteArrayElements = ReleaseByteArrayElements;
        theEnv.env.functions = &theTable;
    }
    ~ArrayCountingEnv()
    {
        for (auto& [elements, array] : theOutstanding)
            delete[] elements;
    }
    ArrayCountingEnv(const ArrayCountingEnv&) = delete;
    ArrayCountingEnv& operator=(const ArrayCountingEnv&) = delete;

    JNIEnv* env() { return &theEnv.env; }
    static jbyteArray ArrayOf(FakeByteArray& anArray) { return reinterpret_cast<jbyteArray>(&anArray); }

    bool refuseElements = false;  // GetByteArrayElements answers null, as when the JVM is out of memory
    int gets = 0;                 // elements handed out
    int releases = 0;             // elements given back and freed
    std::vector<std::string> faults;
    size_t Outstanding() const { return theOutstanding.size(); }

private:
    // The JNIEnv first, so that the functions find the counts from the JNIEnv* they are given.
    struct Env
    {
        JNIEnv env;
        ArrayCountingEnv* self;
    };

    static ArrayCountingEnv& From(JNIEnv* anEnv) { return *reinterpret_cast<Env*>(anEnv)->self; }
    static FakeByteArray& Array(jarray anArray) { return *reinterpret_cast<FakeByteArray*>(anArray); }

    static jsize JNICALL GetArrayLength(JNIEnv*, jarray anArray)
    {
        return static_cast<jsize>(Array(anArray).bytes.size());
    }

    static jbyte* JNICALL GetByteArrayElements(JNIEnv* anEnv, jbyteArray anArray, jboolean* isCopy)
    {
        ArrayCountingEnv& self = From(anEnv);
        if (self.refuseElements)
            return nullptr;
        const std::vector<jbyte>& bytes = Array(anArray).bytes;
        jbyte* elements = new jbyte[bytes.size() + 1];
        std::copy(bytes.begin(), bytes.end(), elements);
        if (isCopy != nullptr)
            *isCopy = JNI_TRUE;
        self.theOutstanding[elements] = anArray;
        ++self.gets;
        return elements;
    }

    static void JNICALL ReleaseByteArrayElements(JNIEnv* anEnv, jbyteArray anArray, jbyte* elements, jint mode)
    {
        ArrayCountingEnv& self = From(anEnv);
        auto found = self.theOutstanding.find(elements);
        if (found == self.theOutstanding.end())
        {
            self.faults.push_back("released elements that were not handed out (or twice)");
            return;
        }
        if (found->second != anArray)
            self.faults.push_back("released elements with another array");
        if (mode == JNI_COMMIT)
        {
            self.faults.push_back("released with JNI_COMMIT, which copies back but never frees");
            return;
        }
        if (mode == 0)
        {
            std::vector<jbyte>& bytes = Array(anArray).bytes;
            std::copy(elements, elements + bytes.size(), bytes.begin());
        }
        delete[] elements;
        self.theOutstanding.erase(found);
        ++self.releases;
    }

    JNINativeInterface_ theTable;
    Env theEnv{{}, this};
    std::map<jbyte*, jbyteArray> theOutstanding;
};

enum class Target
{
    OpenDevice,
    ClosedDevice,
    UnknownHandle
};

struct WriteCase
{
    const char* name;
    int length;  // -1: a null array
    Target target;
    bool refuseElements;
    jboolean result;
};

void PrintTo(const WriteCase& aCase, std::ostream* anOut)
{
    *anOut << aCase.name;
}

class JniArrayTest : public DeviceTest, public ::testing::WithParamInterface<WriteCase>
{
protected:
    // One object for the whole process: handles stay valid until the process ends.
    static jlong Handle()
    {
        static ArrayCountingEnv creation;
        static jlong handle =
            Java_com_norvia_components_PolybeamSlave_protocols_usb_UsbUps_create(creation.env(), nullptr, nullptr, nullptr);
        return handle;
    }
};

TEST_P(JniArrayTest, WriteReleasesWhatItGotAndSendsOnlyValidMessages)
{
    const WriteCase& c = GetParam();
    ASSERT_NE(Handle(), 0);
    ArrayCountingEnv jni;
    jni.refuseElements = c.refuseElements;
    if (c.target == Target::OpenDevice)
    {
        AddEnumeratedNode();
        CapturedStream quiet(stdout);
        ASSERT_EQ(Within("openPowerDevice",
                         [&] {
                             return Java_com_norvia_components_PolybeamSlave_protocols_usb_UsbUps_openPowerDevice(
                                 jni.env(), nullptr, Handle());
                         }),
                  JNI_TRUE);
    }
    FakeByteArray message;
    for (int i = 0; i < c.length; ++i)
        message.bytes.push_back(static_cast<jbyte>(0xC5 + 37 * i));
    const std::vector<jbyte> sent = message.bytes;
    const jlong handle = c.target == Target::UnknownHandle ? jlong{12345} : Handle();

    jboolean written = Within("writeMultiByteMessage", [&] {
        return Java_com_norvia_components_PolybeamSlave_protocols_usb_UsbUps_writeMultiByteMessage(
            jni.env(), nullptr, handle, c.length < 0 ? nullptr : ArrayCountingEnv::ArrayOf(message));
    });

    EXPECT_EQ(written, c.result);
    EXPECT_EQ(jni.releases, jni.gets) << "every element copy that was handed out was released";
    EXPECT_EQ(jni.Outstanding(), 0u);
    EXPECT_EQ(jni.faults, std::vector<std::string>{});
    EXPECT_EQ(message.bytes, sent) << "the array is left as it was";
    if (c.target == Target::OpenDevice)
    {
        std::vector<ups::OutputReport> reports = emulator.outputReports(kNode);
        if (c.result)
        {
            ASSERT_EQ(reports.size(), 1u);
            std::vector<int> values(reports[0].values.begin(), reports[0].values.end());
            std::vector<int> expected;
            for (jbyte b : sent)
                expected.push_back(static_cast<uint8_t>(b));
            EXPECT_EQ(values, expected);
        }
        else
        {
            EXPECT_EQ(reports.size(), 0u) << "nothing is sent";
        }
        Within("closePowerDevice", [&] {
            Java_com_norvia_components_PolybeamSlave_protocols_usb_UsbUps_closePowerDevice(jni.env(), nullptr, Handle());
        });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, JniArrayTest,
    ::testing::Values(WriteCase{"NullArray", -1, Target::OpenDevice, false, JNI_FALSE},
                      WriteCase{"Length0", 0, Target::OpenDevice, false, JNI_FALSE},
                      WriteCase{"Length1", 1, Target::OpenDevice, false, JNI_TRUE},
                      WriteCase{"Length63", 63, Target::OpenDevice, false, JNI_TRUE},
                      WriteCase{"Length64", 64, Target::OpenDevice, false, JNI_FALSE},
                      WriteCase{"Length255", 255, Target::OpenDevice, false, JNI_FALSE},
                      WriteCase{"Length256", 256, Target::OpenDevice, false, JNI_FALSE},
                      WriteCase{"ClosedDevice", 3, Target::ClosedDevice, false, JNI_FALSE},
                      WriteCase{"UnknownHandle", 3, Target::UnknownHandle, false, JNI_FALSE},
                      WriteCase{"ElementsRefused", 3, Target::OpenDevice, true, JNI_FALSE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace native
