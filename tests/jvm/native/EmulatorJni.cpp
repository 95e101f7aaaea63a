// JNI side of com.norvia.test.emulator.UpsEmulator: lets JUnit tests (and the child JVMs they start)
// put emulated UPS nodes on /dev/usb, script their answers and read back what reached them.
//
// The JVM that loads this library must run under the emulator's preloads (LD_PRELOAD with
// libups_faults.so and libumockdev-preload.so.0). Failures of the emulator become Java exceptions:
// IllegalArgumentException for an unknown node, IllegalStateException for everything else.
#include "UpsEmulator.h"

#include <fcntl.h>
#include <jni.h>
#include <linux/hiddev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Turns calls from Java into calls on a C++ emulator object that Java holds as a number. create
// hands out the object's address as a jlong, the natives that work on that emulator take it back
// as their handle, and destroy ends its life, so no call may use the handle afterwards. A native
// about a node goes through onNode, which converts the name and runs the body under guarded, where
// C++ exceptions become Java ones. Arrays and strings are copied on the way in and out, so neither
// side keeps a pointer into the other's memory.
#define NATIVE(aMethod) Java_com_norvia_test_emulator_UpsEmulator_##aMethod
// C linkage keeps the function name unmangled; the JVM looks a native up by exactly the Java_ name
// that NATIVE builds.
#define EXPORT extern "C" JNIEXPORT

using namespace std::chrono;

namespace {

// Raising a Java exception does not leave the C++ code: the caller must still return or throw.
// When FindClass finds no class it leaves its own exception pending, so the null case needs
// nothing more.
void throwJava(JNIEnv* env, const char* className, const char* message) {
  if (env->ExceptionCheck()) return;  // keep the first exception
  jclass type = env->FindClass(className);
  if (type != nullptr) env->ThrowNew(type, message);
}

// Thrown when a Java string cannot be had; its Java exception is pending then.
class JavaTextMissing {};

// The text of a Java string; a null string raises NullPointerException("node name").
std::string textOf(JNIEnv* env, jstring value) {
  if (value == nullptr) {
    throwJava(env, "java/lang/NullPointerException", "node name");
    throw JavaTextMissing();
  }
  // Null means that the JVM could not supply the characters and has an exception pending already,
  // so nothing more is raised for it.
  const char* chars = env->GetStringUTFChars(value, nullptr);
  if (chars == nullptr) throw JavaTextMissing();
  // The text is copied because the JVM's characters may not be touched after the release. They are
  // modified UTF-8, in which U+0000 takes two nonzero bytes, so an embedded null character does
  // not cut the copy short.
  std::string text = chars;
  env->ReleaseStringUTFChars(value, chars);
  return text;
}

// Runs body; a C++ exception becomes a Java exception and the native answers fallback.
template <typename Result, typename Body>
Result guarded(JNIEnv* env, Result fallback, Body body) {
  // No C++ exception may run on into the JVM's frames, hence the final catch of everything. The
  // order counts: std::invalid_argument is itself a std::exception and would become
  // IllegalStateException if that handler came first.
  try {
    return body();
  } catch (const JavaTextMissing&) {
    // its Java exception is pending already
  } catch (const std::invalid_argument& error) {
    throwJava(env, "java/lang/IllegalArgumentException", error.what());
  } catch (const std::exception& error) {
    throwJava(env, "java/lang/IllegalStateException", error.what());
  } catch (...) {
    throwJava(env, "java/lang/IllegalStateException", "unknown C++ exception");
  }
  // Reached only after a catch. A Java exception is pending then, so Java code sees that exception
  // and not the fallback.
  return fallback;
}

// The same for a native that answers nothing.
template <typename Body>
void guarded(JNIEnv* env, Body body) {
  // The zeros just give the three-argument overload a result type, int, to work with; the result
  // is dropped.
  guarded(env, 0, [&] {
    body();
    return 0;
  });
}

// The handle must be one that create returned and destroy has not yet taken; it is not checked
// here. The step through intptr_t fits the 64-bit jlong to the width of a pointer.
ups::UpsEmulator* emulatorOf(jlong handle) {
  return reinterpret_cast<ups::UpsEmulator*>(static_cast<std::intptr_t>(handle));
}

// A native about one node: body(emulator, node name) under guarded().
template <typename Result, typename Body>
Result onNode(JNIEnv* env, jlong handle, jstring name, Result fallback, Body body) {
  // The name is converted inside the guard, so a null name raises its Java exception and the body
  // does not run. Callers write Result out, as in onNode<jstring>, because a fallback of nullptr
  // or JNI_FALSE would otherwise be deduced as another type.
  return guarded(env, fallback, [&] { return body(*emulatorOf(handle), textOf(env, name)); });
}

// Chosen when the caller passes no fallback.
template <typename Body>
void onNode(JNIEnv* env, jlong handle, jstring name, Body body) {
  guarded(env, [&] { body(*emulatorOf(handle), textOf(env, name)); });
}

// The array must not be null, since GetArrayLength needs a real one; deliver and
// answerWithNamedEcho test for that first. An empty array gives an empty vector without asking for
// a region.
std::vector<uint8_t> bytesOf(JNIEnv* env, jbyteArray array) {
  std::vector<uint8_t> bytes(static_cast<size_t>(env->GetArrayLength(array)));
  if (!bytes.empty())
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

// The echo answer: 63 row records; record i carries message byte i while the message lasts, then i.
std::vector<ups::Batch> echoAnswer(const ups::OutputReport& report) { return {ups::echoRow(report)}; }

// Each report as one int array: report type, report ID, then the values. Null with a Java exception
// pending when an array cannot be made.
jobjectArray reportArrays(JNIEnv* env, const std::vector<ups::OutputReport>& reports) {
  // "[I" is the JVM's name for the class int[], the element type of the outer array.
  jclass intArray = env->FindClass("[I");
  if (intArray == nullptr) return nullptr;
  jobjectArray result = env->NewObjectArray(static_cast<jsize>(reports.size()), intArray, nullptr);
  env->DeleteLocalRef(intArray);
  if (result == nullptr) return nullptr;
  for (size_t i = 0; i < reports.size(); ++i) {
    // For example, a report of type 2 with ID 144 and the values 5 and 6 becomes {2, 144, 5, 6},
    // so the values start at index 2.
    std::vector<jint> fields{static_cast<jint>(reports[i].reportType), static_cast<jint>(reports[i].reportId)};
    fields.insert(fields.end(), reports[i].values.begin(), reports[i].values.end());
    jintArray entry = env->NewIntArray(static_cast<jsize>(fields.size()));
    // The arrays made so far are given up: the pending exception keeps Java from seeing a
    // half-filled result.
    if (entry == nullptr) return nullptr;
    env->SetIntArrayRegion(entry, 0, static_cast<jsize>(fields.size()), fields.data());
    env->SetObjectArrayElement(result, static_cast<jsize>(i), entry);
    // Local references last until the native returns. Without this release, a long list of reports
    // would pile up one reference per entry.
    env->DeleteLocalRef(entry);
  }
  return result;
}

// Java names the request because the ioctl numbers are C macros it cannot see. An unknown name
// leaves as std::invalid_argument, which guarded turns into IllegalArgumentException; a request
// that tests want to count needs a line here.
unsigned long requestCode(const std::string& name) {
  if (name == "HIDIOCGDEVINFO") return HIDIOCGDEVINFO;
  if (name == "HIDIOCINITREPORT") return HIDIOCINITREPORT;
  if (name == "HIDIOCGUSAGE") return HIDIOCGUSAGE;
  if (name == "HIDIOCGSTRING") return HIDIOCGSTRING;
  if (name == "HIDIOCSUSAGES") return HIDIOCSUSAGES;
  if (name == "HIDIOCSREPORT") return HIDIOCSREPORT;
  throw std::invalid_argument("unknown ioctl request " + name);
}

}  // namespace

// Java owns the new emulator from here on and must pass the handle to destroy to free it. If the
// constructor throws, the answer is 0 with an exception pending.
EXPORT jlong JNICALL NATIVE(create)(JNIEnv* env, jclass) {
  return guarded(env, jlong{0}, [&] {
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(new ups::UpsEmulator()));
  });
}

// A handle of 0 is harmless, as deleting a null pointer does nothing. No other native may still be
// at work on the same handle.
EXPORT void JNICALL NATIVE(destroy)(JNIEnv* env, jclass, jlong handle) {
  guarded(env, [&] { delete emulatorOf(handle); });
}

EXPORT jstring JNICALL NATIVE(addNode)(JNIEnv* env, jclass, jlong handle, jstring device, jstring name,
                                       jint openErrno, jint devinfoErrno, jshort vendor, jshort product,
                                       jboolean serialUsage, jint serialIndex, jbyteArray serial,
                                       jint setUsagesErrno, jint setReportErrno, jboolean batchReads,
                                       jboolean printer, jint mode, jint application) {
  // Everything runs inside the guard, including the conversion of the device name further down, so
  // a failure at any step leaves as a Java exception.
  return onNode<jstring>(env, handle, name, nullptr, [&](ups::UpsEmulator& emulator, const std::string& node) {
    ups::NodeConfig config;
    config.name = node;
    config.openErrno = openErrno;
    config.devinfoErrno = devinfoErrno;
    config.vendor = vendor;
    config.product = product;
    config.serialUsage = serialUsage == JNI_TRUE;
    config.serialIndex = serialIndex;
    // Null and empty differ: null leaves the node without a serial string, while an empty array
    // sets one of zero bytes.
    if (serial == nullptr)
      config.serialString.reset();
    else
      config.serialString = bytesOf(env, serial);
    config.setUsagesErrno = setUsagesErrno;
    config.setReportErrno = setReportErrno;
    config.batchReads = batchReads == JNI_TRUE;
    config.kind = printer == JNI_TRUE ? ups::NodeKind::Printer : ups::NodeKind::Hiddev;
    // A negative mode keeps the default of NodeConfig.
    if (mode >= 0) config.mode = static_cast<unsigned>(mode);
    // Java has no unsigned int, so a value with its top bit set arrives negative; the cast
    // restores the bits, for example -7995391 to 0xFF860001.
    config.application = static_cast<uint32_t>(application);
    // Without a device, the node is added under the given name and that name is the answer. With
    // one, the answer is the name that plug returns.
    if (device == nullptr) {
      emulator.addNode(config);
      return env->NewStringUTF(config.name.c_str());
    }
    // The string that plug returns is a temporary. It lasts to the end of this statement, long
    // enough for NewStringUTF to copy its characters.
    return env->NewStringUTF(emulator.plug(textOf(env, device), config).c_str());
  });
}

// The name is handed on as that of a device, as given to addNode, and not as that of a node.
EXPORT jstring JNICALL NATIVE(replug)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return onNode<jstring>(env, handle, name, nullptr, [&](ups::UpsEmulator& emulator, const std::string& device) {
    return env->NewStringUTF(emulator.replug(device).c_str());
  });
}

// Takes a device name too, and answers the string that the emulator holds for it.
EXPORT jstring JNICALL NATIVE(nodeOf)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return onNode<jstring>(env, handle, name, nullptr, [&](ups::UpsEmulator& emulator, const std::string& device) {
    return env->NewStringUTF(emulator.nodeOf(device).c_str());
  });
}

// Unlike in addNode, a negative value has no special meaning here: it is converted to unsigned and
// passed on.
EXPORT void JNICALL NATIVE(setMode)(JNIEnv* env, jclass, jlong handle, jstring name, jint bits) {
  onNode(env, handle, name, [&](ups::UpsEmulator& emulator, const std::string& device) {
    emulator.setMode(device, static_cast<unsigned>(bits));
  });
}

EXPORT void JNICALL NATIVE(answerWithNamedEcho)(JNIEnv* env, jclass, jlong handle, jstring name, jbyteArray text) {
  onNode(env, handle, name, [&](ups::UpsEmulator& emulator, const std::string& device) {
    // The return is needed: throwJava only marks the exception, and bytesOf must not be given
    // null.
    if (text == nullptr) {
      throwJava(env, "java/lang/NullPointerException", "name");
      return;
    }
    std::vector<uint8_t> bytes = bytesOf(env, text);
    // The emulator keeps this function after the native has returned. It therefore owns a copy of
    // the bytes and holds no JNIEnv or array reference, which are good only for this call and
    // thread.
    emulator.setAutoAnswer(device, [bytes](const ups::OutputReport& report) {
      return std::vector<ups::Batch>{ups::namedEchoRow(report, bytes)};
    });
  });
}

// Each byte array becomes one batch, in the order of the Java array, and the delay is in
// milliseconds.
EXPORT void JNICALL NATIVE(scriptAnswer)(JNIEnv* env, jclass, jlong handle, jstring name, jlong delayMillis,
                                         jobjectArray batches) {
  onNode(env, handle, name, [&](ups::UpsEmulator& emulator, const std::string& node) {
    std::vector<ups::Batch> answer;
    for (jsize i = 0; i < env->GetArrayLength(batches); ++i) {
      auto batch = static_cast<jbyteArray>(env->GetObjectArrayElement(batches, i));
      answer.push_back(ups::rowBatch(bytesOf(env, batch)));
      // Released in each round, so that a long script does not pile up local references.
      env->DeleteLocalRef(batch);
    }
    emulator.scriptAnswer(node, std::move(answer), milliseconds(delayMillis));
  });
}

EXPORT void JNICALL NATIVE(deliver)(JNIEnv* env, jclass, jlong handle, jstring name, jbyteArray batch) {
  onNode(env, handle, name, [&](ups::UpsEmulator& emulator, const std::string& node) {
    // Tested before bytesOf, which needs a real array.
    if (batch == nullptr) {
      throwJava(env, "java/lang/NullPointerException", "batch");
      return;
    }
    emulator.deliver(node, ups::rowBatch(bytesOf(env, batch)));
  });
}

// The count must not be negative: the cast to size_t would turn -1 into the largest value there
// is.
EXPORT jboolean JNICALL NATIVE(waitForDeliveries)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                                  jlong timeoutMillis) {
  return onNode<jboolean>(env, handle, name, JNI_FALSE, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return emulator.waitForDeliveries(node, static_cast<size_t>(count), milliseconds(timeoutMillis));
  });
}

EXPORT void JNICALL NATIVE(answerWithEcho)(JNIEnv* env, jclass, jlong handle, jstring name) {
  onNode(env, handle, name,
         [&](ups::UpsEmulator& emulator, const std::string& node) { emulator.setAutoAnswer(node, echoAnswer); });
}

// The answer is a copy made at the time of the call; reports that arrive later do not show up in
// it.
EXPORT jobjectArray JNICALL NATIVE(outputReports)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return onNode<jobjectArray>(env, handle, name, nullptr, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return reportArrays(env, emulator.outputReports(node));
  });
}

// As in waitForDeliveries, the count becomes a size_t and must not be negative.
EXPORT jboolean JNICALL NATIVE(waitForOutputReports)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                                     jlong timeoutMillis) {
  return onNode<jboolean>(env, handle, name, JNI_FALSE, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return emulator.waitForOutputReports(node, static_cast<size_t>(count), milliseconds(timeoutMillis));
  });
}

EXPORT jint JNICALL NATIVE(openCount)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return onNode<jint>(env, handle, name, -1,
                      [&](ups::UpsEmulator& emulator, const std::string& node) { return emulator.openCount(node); });
}

EXPORT jboolean JNICALL NATIVE(waitForOpenCount)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                                 jlong timeoutMillis) {
  return onNode<jboolean>(env, handle, name, JNI_FALSE, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return emulator.waitForOpenCount(node, count, milliseconds(timeoutMillis));
  });
}

EXPORT jint JNICALL NATIVE(totalOpens)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return onNode<jint>(env, handle, name, -1,
                      [&](ups::UpsEmulator& emulator, const std::string& node) { return emulator.totalOpens(node); });
}

// The request is translated before the emulator is asked, and still under the guard, so an unknown
// request raises its exception without reaching the emulator.
EXPORT jint JNICALL NATIVE(ioctlCount)(JNIEnv* env, jclass, jlong handle, jstring name, jstring request) {
  return onNode<jint>(env, handle, name, -1, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return emulator.ioctlCount(node, requestCode(textOf(env, request)));
  });
}

EXPORT jint JNICALL NATIVE(readCount)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return onNode<jint>(env, handle, name, -1,
                      [&](ups::UpsEmulator& emulator, const std::string& node) { return emulator.readCount(node); });
}

EXPORT jboolean JNICALL NATIVE(waitForReads)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                             jlong timeoutMillis) {
  return onNode<jboolean>(env, handle, name, JNI_FALSE, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return emulator.waitForReads(node, count, milliseconds(timeoutMillis));
  });
}

EXPORT jboolean JNICALL NATIVE(waitForPollers)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                               jlong timeoutMillis) {
  return onNode<jboolean>(env, handle, name, JNI_FALSE, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return emulator.waitForPollers(node, count, milliseconds(timeoutMillis));
  });
}

EXPORT void JNICALL NATIVE(emptyReads)(JNIEnv* env, jclass, jlong handle, jstring name, jint count) {
  onNode(env, handle, name,
         [&](ups::UpsEmulator& emulator, const std::string& node) { emulator.emptyReads(node, count); });
}

EXPORT void JNICALL NATIVE(holdReports)(JNIEnv* env, jclass, jlong handle, jstring name, jlong holdMillis,
                                        jint count) {
  onNode(env, handle, name, [&](ups::UpsEmulator& emulator, const std::string& node) {
    emulator.holdReports(node, milliseconds(holdMillis), count);
  });
}

EXPORT jboolean JNICALL NATIVE(waitForHeldReport)(JNIEnv* env, jclass, jlong handle, jstring name,
                                                  jlong timeoutMillis) {
  return onNode<jboolean>(env, handle, name, JNI_FALSE, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return emulator.waitForHeldReport(node, milliseconds(timeoutMillis));
  });
}

EXPORT jboolean JNICALL NATIVE(waitForHeldBack)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                                jlong timeoutMillis) {
  return onNode<jboolean>(env, handle, name, JNI_FALSE, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return emulator.waitForHeldBack(node, count, milliseconds(timeoutMillis));
  });
}

EXPORT jint JNICALL NATIVE(closesThatWaitedForAReport)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return onNode<jint>(env, handle, name, -1, [&](ups::UpsEmulator& emulator, const std::string& node) {
    return emulator.closesThatWaitedForAReport(node);
  });
}

// This count takes no node name, so guarded is called directly; jint{-1} fixes the result type.
EXPORT jint JNICALL NATIVE(callsOnClosedDescriptors)(JNIEnv* env, jclass, jlong handle) {
  return guarded(env, jint{-1}, [&] { return emulatorOf(handle)->callsOnClosedDescriptors(); });
}

// The handle is left unnamed because the report goes through the device path, as from any other
// program, and not through the emulator object.
EXPORT jboolean JNICALL NATIVE(sendForeignReport)(JNIEnv* env, jclass, jlong, jstring name) {
  return guarded(env, jboolean{JNI_FALSE}, [&]() -> jboolean {
    const std::string path = "/dev/usb/" + textOf(env, name);
    const int descriptor = open(path.c_str(), O_RDWR);
    // A node that cannot be opened, for whatever reason, is answered with false and no Java
    // exception.
    if (descriptor < 0) return JNI_FALSE;
    // Kept open to the end of the process: the report may be held in the call long after this returns.
    std::thread([descriptor] {
      // The report is a local of the new thread, so it stays valid for as long as the call holds
      // it, even after the native has returned.
      hiddev_report_info report{};
      report.report_type = HID_REPORT_TYPE_OUTPUT;
      report.report_id = 0x90;
      report.num_fields = 1;
      ioctl(descriptor, HIDIOCSREPORT, &report);
    }).detach();
    // True says that the node was opened and the thread started, not that the report has gone out.
    return JNI_TRUE;
  });
}

EXPORT void JNICALL NATIVE(unplug)(JNIEnv* env, jclass, jlong handle, jstring name) {
  onNode(env, handle, name, [&](ups::UpsEmulator& emulator, const std::string& node) { emulator.unplug(node); });
}

EXPORT void JNICALL NATIVE(removeNode)(JNIEnv* env, jclass, jlong handle, jstring name) {
  onNode(env, handle, name, [&](ups::UpsEmulator& emulator, const std::string& node) { emulator.removeNode(node); });
}

// Null here comes without a Java exception: it means that the variable is not set in this process.
// Nothing in the body throws, so it runs without guarded.
EXPORT jstring JNICALL NATIVE(testbedFolder)(JNIEnv* env, jclass) {
  const char* folder = std::getenv("UMOCKDEV_DIR");  // set by the first emulator of the process
  return folder == nullptr ? nullptr : env->NewStringUTF(folder);
}
