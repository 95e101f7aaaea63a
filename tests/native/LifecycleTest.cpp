// The lifecycle of a device object under pressure: closers racing each other, a listening task
// that outlives its close, devices that opening must refuse, and handles that the host made up.
//
// In an executable of its own: a listening task that never ended would keep a pool thread for good.
#include "DeviceFixture.h"
#include "HeldLine.h"

#include <jni.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define NATIVE(aMethod) Java_com_norvia_components_PolybeamSlave_protocols_usb_UsbUps_##aMethod
extern "C"
{
jlong NATIVE(create)(JNIEnv*, jobject, jstring, jstring);
void NATIVE(destroy)(JNIEnv*, jobject, jlong);
jboolean NATIVE(isPowerDeviceOpen)(JNIEnv*, jobject, jlong);
jboolean NATIVE(openPowerDevice)(JNIEnv*, jobject, jlong);
jboolean NATIVE(closePowerDevice)(JNIEnv*, jobject, jlong);
jshort NATIVE(getVendorID)(JNIEnv*, jobject, jlong);
jshort NATIVE(getProductID)(JNIEnv*, jobject, jlong);
jobject NATIVE(get)(JNIEnv*, jobject, jlong, jstring, jint);
jboolean NATIVE(set)(JNIEnv*, jobject, jlong, jstring, jstring, jint);
jobject NATIVE(getRange)(JNIEnv*, jobject, jlong, jstring, jint);
jboolean NATIVE(writeMultiByteMessage)(JNIEnv*, jobject, jlong, jbyteArray);
jboolean NATIVE(writeSingleByteCommand)(JNIEnv*, jobject, jlong, jbyte);
jobject NATIVE(readPolybeamRow)(JNIEnv*, jobject, jlong);
// The Java API's own natives on the same handles.
jlong Java_com_norvia_usb_DeviceNatives_usbAddress(JNIEnv*, jclass, jlong);
jboolean Java_com_norvia_usb_DeviceNatives_deviceGone(JNIEnv*, jclass, jlong);
jboolean Java_com_norvia_usb_DeviceNatives_openAt(JNIEnv*, jclass, jlong, jstring);
jboolean Java_com_norvia_usb_DeviceNatives_writeMultiByteMessage(JNIEnv*, jclass, jlong, jbyteArray);
jboolean Java_com_norvia_usb_DeviceNatives_readPolybeamRow(JNIEnv*, jclass, jlong, jbyteArray);
}

namespace native
{
namespace
{
const int kCycles = 1000;

class LifecycleTest : public DeviceTest
{
protected:
    // Opens (quietly: opening writes lines to standard output) and closes from two threads at once,
    // many times: one close does the work, never both. The second closer, when it reaches the object
    // at all (the exit-time close skips one already closed), finds it closed.
    void RaceClosers(const std::function<void()>& aSecondCloser, bool aSecondAlwaysReachesIt)
    {
        AddEnumeratedNode();
        ups = std::make_unique<UsbUps>(nullptr, nullptr);
        std::string failure;
        {
            CapturedStream quiet(stdout);
            for (int cycle = 0; cycle < kCycles && failure.empty(); ++cycle)
            {
                log.Clear();
                if (Open(*ups) != TRUE)
                    failure = "the opening failed";
                std::thread first([&] { Close(*ups); });
                std::thread second(aSecondCloser);
                first.join();
                second.join();
                if (failure.empty() && ups->IsDeviceOpen())
                    failure = "still open after both closes";
                const int alreadyClosed = log.Count(logline::kAlreadyClosed);
                if (failure.empty() && (log.Count(logline::kClosed) != 1 || alreadyClosed > 1 ||
                                        (aSecondAlwaysReachesIt && alreadyClosed != 1)))
                    failure = "not exactly one close did the work";
                if (failure.empty() && log.Contains(logline::kTaskDidNotEnd))
                    failure = "a close waited in vain for the task";
                if (!failure.empty())
                    failure = "cycle " + std::to_string(cycle) + ": " + failure + "\n" + Dump(log.Lines());
            }
        }
        ASSERT_EQ(failure, "");
        EXPECT_TRUE(WaitForPoolUsedAtMost(0, kPatience)) << "every task gave its pool thread back";
    }
};

TEST_F(LifecycleTest, TwoThreadsClosingOneObjectAtOnceCloseItOnce)
{
    // The lambda looks up ups when it runs, not here: RaceClosers creates the object only after it
    // has been given the closer.
    RaceClosers([&] { Close(*ups); }, true);
}

TEST_F(LifecycleTest, HostCloseRacingTheExitTimeCloseClosesItOnce)
{
    RaceClosers([] { UsbUps::CloseEveryOpenDevice(); }, false);
}

// Library threads held in the log sink at named lines, each line behind one of two gates that the test
// opens one at a time (the test's own thread is never held).
class TwoGates
{
public:
    TwoGates(LogCapture& aLog, std::vector<std::string> aFirst, std::vector<std::string> aSecond)
        : theLog(aLog), theState(std::make_shared<State>())
    {
        const std::thread::id tester = std::this_thread::get_id();
        std::shared_ptr<State> state = theState;
        theLog.SetHook([state, aFirst, aSecond, tester](const LogLine& aLine) {
            auto among = [&](const std::vector<std::string>& aTexts) {
                return std::find(aTexts.begin(), aTexts.end(), aLine.text) != aTexts.end();
            };
            const int gate = among(aFirst) ? 0 : among(aSecond) ? 1 : -1;
            if (gate < 0 || std::this_thread::get_id() == tester)
                return;
            std::unique_lock<std::mutex> lock(state->mutex);
            state->held[gate] = true;
            state->open.notify_all();
            state->open.wait(lock, [&] { return state->opened[gate]; });
        });
    }
    ~TwoGates()
    {
        Open(0);
        Open(1);
        theLog.SetHook({});
    }
    // True once a thread is held behind aGate; false after aTimeout.
    bool WaitUntilHeld(int aGate, std::chrono::milliseconds aTimeout)
    {
        std::unique_lock<std::mutex> lock(theState->mutex);
        return theState->open.wait_for(lock, aTimeout, [&] { return theState->held[aGate]; });
    }
    void Open(int aGate)
    {
        std::lock_guard<std::mutex> lock(theState->mutex);
        theState->opened[aGate] = true;
        theState->open.notify_all();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable open;
        bool held[2] = {false, false};
        bool opened[2] = {false, false};
    };
    LogCapture& theLog;
    std::shared_ptr<State> theState;
};

// A close waits for a task held in the log sink, gives up on it at its 2 s, and then waits in the sink
// for its own line. The exit, which began beside that close (held in the sink at its own first line
// until then), keeps its one deadline: once let go, with its deadline passed, it returns at once, never
// waiting for the other close or that close's line; one of the two ended the session.
TEST_F(LifecycleTest, ExitBesideACloseThatGaveUpOnItsTaskAndWaitsInTheSinkKeepsItsDeadline)
{
    std::future<void> firstClose;
    std::future<void> exit;
    // Made after the calls' results, so that a failed check opens the gates before those are waited for.
    TwoGates gates(log, {logline::kPassWaits, logline::kTaskDidNotEnd}, {logline::kAlreadyClosed});
    OpenUps();
    ASSERT_TRUE(gates.WaitUntilHeld(0, kPatience)) << "the task is held in the sink";
    CapturedStream quiet(stdout);
    firstClose = std::async(std::launch::async, [&] { ups->CloseDevice(); });
    ASSERT_TRUE(log.WaitFor(logline::kTaskCleanup, 1, kPatience)) << "the first close waits for the task";
    exit = std::async(std::launch::async, [] { UsbUps::CloseEveryOpenDevice(); });
    ASSERT_TRUE(log.WaitFor(logline::kAlreadyClosed, 1, kPatience)) << "the exit found the other close at it";
    ASSERT_TRUE(log.WaitFor(logline::kTaskDidNotEnd, 1, kPatience))
        << "the first close gave up on the task\n" << Dump(log.Lines());
    gates.Open(1);  // the exit goes on, its deadline passed; the first close stays in the sink
    EXPECT_EQ(exit.wait_for(std::chrono::milliseconds(kPromptlyMs)), std::future_status::ready)
        << "the exit waited for the other close\n" << Dump(log.Lines());
    EXPECT_FALSE(ups->IsDeviceOpen());
    gates.Open(0);
    exit.get();
    firstClose.get();
    EXPECT_EQ(log.Count(logline::kClosed), 1) << "one close ended the session\n" << Dump(log.Lines());
    EXPECT_TRUE(emulator.waitForOpenCount(kNode, 0, kPatience)) << "the task gives the descriptor back as it ends";
}

TEST_F(LifecycleTest, TaskThatOutlivesItsCloseNeverTouchesTheNextOpening)
{
    OpenUps();
    const ups::Batch answer = Numbered(63, 1);
    emulator.scriptAnswer(kNode, {answer});
    HeldLine held(log, logline::DeviceReady(1));  // the pass has seen the answer and is about to read it
    Write({0x30});
    ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());
    const int readsBefore = emulator.readCount(kNode);

    CapturedStream quiet(stdout);
    long long closeMs = MillisecondsOf([&] { Close(*ups); });
    EXPECT_FALSE(ups->IsDeviceOpen());
    EXPECT_EQ(log.LevelOf(logline::kTaskDidNotEnd), LOG_ERROR) << Dump(log.Lines());
    EXPECT_LT(closeMs, 2000 + kPromptlyMs) << "closing gives up on the task after its bound";

    // While the old task is stuck, opening again waits for it in vain and answers FALSE, closed.
    log.Clear();
    BOOL reopened = TRUE;
    long long openMs = MillisecondsOf([&] { reopened = Open(*ups); });
    EXPECT_EQ(reopened, FALSE);
    EXPECT_FALSE(ups->IsDeviceOpen());
    EXPECT_EQ(log.LevelOf(logline::kPreviousTaskNotEnded), LOG_ERROR) << Dump(log.Lines());
    EXPECT_EQ(log.Count(logline::kClosed), 1) << "the node is closed again";
    EXPECT_LT(openMs, 2000 + kPromptlyMs);

    // Released, the old task ends without reading or publishing anything.
    log.Clear();
    held.Release();
    ASSERT_TRUE(WaitForPoolUsedAtMost(0, kPatience)) << "the old task ended";
    EXPECT_EQ(emulator.readCount(kNode), readsBefore) << "the old task read nothing more";
    EXPECT_EQ(Publications(), 0);
    Row row;
    EXPECT_EQ(CopyRow(*ups, row.data(), 64), FALSE) << "no row of the old task";

    // Now opening, an exchange and closing work again.
    log.Clear();
    ASSERT_EQ(Open(*ups), TRUE) << Dump(log.Lines());
    ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
    const ups::Batch next = Numbered(63, 100);
    emulator.scriptAnswer(kNode, {next});
    Write({0x31});
    ASSERT_TRUE(WaitForPublications(1)) << Dump(log.Lines());
    ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE);
    EXPECT_EQ(row, ExpectedRow({next}, 64));
    EXPECT_LT(MillisecondsOf([&] { Close(*ups); }), kPromptlyMs);
    EXPECT_FALSE(log.Contains(logline::kTaskDidNotEnd));
}

TEST_F(LifecycleTest, DeviceOfAnotherVendorAtTheNodeIsRefused)
{
    // After an unplug, another vendor's HID device can take the node that the enumeration recorded.
    ups::NodeConfig other;
    other.vendor = 0x1234;
    other.product = 0x0777;
    emulator.addNode(other);
    UsbUps::AddPath(kNodePath);
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    CapturedStream quiet(stdout);
    EXPECT_EQ(Open(*ups), FALSE);
    EXPECT_FALSE(ups->IsDeviceOpen());
    EXPECT_EQ(ups->getVendorID(), 0x1234) << "the IDs read stay readable";
    EXPECT_EQ(ups->getProductID(), 0x0777);

    std::vector<std::string> texts = log.Texts();
    auto refusal = std::find(texts.begin(), texts.end(), logline::NotANorviaUps(0x1234));
    ASSERT_NE(refusal, texts.end()) << Dump(log.Lines());
    EXPECT_EQ(log.LevelOf(*refusal), LOG_ERROR);
    auto attributes = std::find(texts.begin(), texts.end(), logline::DeviceInfoApplications(1));
    auto closing = std::find(texts.begin(), texts.end(), logline::kClosing);
    EXPECT_TRUE(attributes < refusal && refusal < closing) << "after the attribute lines, before closing";
    EXPECT_TRUE(log.Contains(logline::kClosed));
    EXPECT_FALSE(log.Contains(logline::kCapabilitiesQueried)) << "no listening task for it";
    EXPECT_EQ(emulator.ioctlCount(kNode, HIDIOCSREPORT), 0);
}

TEST_F(LifecycleTest, ExceptionInsideOpeningClosesAgainAndAnswersFalse)
{
    AddEnumeratedNode();
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    log.SetHook([](const LogLine& line) {
        if (line.text == logline::kCapabilitiesQueried)
            throw std::runtime_error("no memory left");
    });
    CapturedStream quiet(stdout);
    EXPECT_EQ(Open(*ups), FALSE);
    log.SetHook({});
    EXPECT_FALSE(ups->IsDeviceOpen());
    EXPECT_EQ(log.LevelOf(logline::OpeningFailed("no memory left")), LOG_ERROR) << Dump(log.Lines());
    EXPECT_TRUE(log.Contains(logline::kClosed));
    EXPECT_FALSE(log.Contains(logline::kTaskStarted));

    log.Clear();
    ASSERT_EQ(Open(*ups), TRUE) << "the object is usable afterwards";
}

// Every native that takes a handle, called with aHandle: true when it answered its empty result.
// The environment, the object and the arguments are never touched for a handle that is not known,
// so none is given.
struct HandleNative
{
    // Must be spelled as the native spells itself in its error line, since the expected text is
    // built from it.
    const char* name;
    std::function<bool(jlong)> answersEmpty;
};

// Lends its address to the fake references below. They are not null, so an empty answer cannot
// come from a check for a null argument, and they must never be used as real Java objects.
int theNeverTouched = 0;
const jbyteArray kSomeArray = reinterpret_cast<jbyteArray>(&theNeverTouched);
const jstring kSomeString = reinterpret_cast<jstring>(&theNeverTouched);

const std::vector<HandleNative> kHandleNatives = {
    {"destroy", [](jlong h) { NATIVE(destroy)(nullptr, nullptr, h); return true; }},
    {"isPowerDeviceOpen", [](jlong h) { return NATIVE(isPowerDeviceOpen)(nullptr, nullptr, h) == JNI_FALSE; }},
    {"openPowerDevice", [](jlong h) { return NATIVE(openPowerDevice)(nullptr, nullptr, h) == JNI_FALSE; }},
    {"closePowerDevice", [](jlong h) { return NATIVE(closePowerDevice)(nullptr, nullptr, h) == JNI_FALSE; }},
    {"getVendorID", [](jlong h) { return NATIVE(getVendorID)(nullptr, nullptr, h) == 0; }},
    {"getProductID", [](jlong h) { return NATIVE(getProductID)(nullptr, nullptr, h) == 0; }},
    {"get", [](jlong h) { return NATIVE(get)(nullptr, nullptr, h, kSomeString, 1) == nullptr; }},
    {"set", [](jlong h) { return NATIVE(set)(nullptr, nullptr, h, kSomeString, kSomeString, 1) == JNI_FALSE; }},
    {"getRange", [](jlong h) { return NATIVE(getRange)(nullptr, nullptr, h, kSomeString, 0) == nullptr; }},
    {"writeMultiByteMessage",
     [](jlong h) { return NATIVE(writeMultiByteMessage)(nullptr, nullptr, h, kSomeArray) == JNI_FALSE; }},
    {"writeSingleByteCommand", [](jlong h) { return NATIVE(writeSingleByteCommand)(nullptr, nullptr, h, 1) == JNI_FALSE; }},
    {"readPolybeamRow", [](jlong h) { return NATIVE(readPolybeamRow)(nullptr, nullptr, h) == nullptr; }},
    {"usbAddress", [](jlong h) { return Java_com_norvia_usb_DeviceNatives_usbAddress(nullptr, nullptr, h) == -1; }},
    {"deviceGone", [](jlong h) { return Java_com_norvia_usb_DeviceNatives_deviceGone(nullptr, nullptr, h) == JNI_FALSE; }},
    {"openAt", [](jlong h) { return Java_com_norvia_usb_DeviceNatives_openAt(nullptr, nullptr, h, kSomeString) == JNI_FALSE; }},
    {"writeMultiByteMessage", [](jlong h) { return Java_com_norvia_usb_DeviceNatives_writeMultiByteMessage(nullptr, nullptr, h, kSomeArray) == JNI_FALSE; }},
    {"readPolybeamRow", [](jlong h) { return Java_com_norvia_usb_DeviceNatives_readPolybeamRow(nullptr, nullptr, h, kSomeArray) == JNI_FALSE; }},
};

TEST(HandleCheckTest, HandlesThatCreateDidNotReturnAreAnsweredEmptyWithOneErrorLine)
{
    LogCapture log;
    UsbUps notCreated(nullptr, nullptr);  // a real object, but not one that create made
    const jlong handles[] = {12345, -1, LLONG_MIN, static_cast<jlong>(reinterpret_cast<std::intptr_t>(&notCreated))};
    for (jlong handle : handles)
        for (const HandleNative& native : kHandleNatives)
        {
            log.Clear();
            EXPECT_TRUE(native.answersEmpty(handle)) << native.name << " with " << handle;
            std::vector<LogLine> lines = log.Lines();
            ASSERT_EQ(lines.size(), 1u) << native.name << " with " << handle << "\n" << Dump(lines);
            EXPECT_EQ(lines[0].level, LOG_ERROR);
            EXPECT_EQ(lines[0].text, logline::NotAHandle(native.name, static_cast<unsigned long long>(handle)));
        }
}

TEST(HandleCheckTest, ZeroIsAnsweredEmptySilentlyAndACreatedHandleIsFound)
{
    LogCapture log;
    for (const HandleNative& native : kHandleNatives)
        EXPECT_TRUE(native.answersEmpty(0)) << native.name;
    EXPECT_EQ(log.Size(), 0u) << Dump(log.Lines());

    UsbUps::ClearPaths();
    const jlong handle = NATIVE(create)(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(handle, 0);
    log.Clear();
    CapturedStream quiet(stdout);
    EXPECT_EQ(NATIVE(openPowerDevice)(nullptr, nullptr, handle), JNI_FALSE);
    EXPECT_TRUE(log.Contains(logline::kNotEnumerated)) << "the object was reached";
    EXPECT_EQ(NATIVE(closePowerDevice)(nullptr, nullptr, handle), JNI_TRUE);
    for (const LogLine& line : log.Lines())
        EXPECT_NE(line.level, LOG_ERROR) << line.text;
}

}  // namespace
}  // namespace native
