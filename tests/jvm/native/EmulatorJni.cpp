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

#define NATIVE(aMethod) Java_com_norvia_test_emulator_UpsEmulator_##aMethod
#define EXPORT extern "C" JNIEXPORT

using namespace std::chrono;

namespace {

ups::UpsEmulator* emulatorOf(jlong handle) {
  return reinterpret_cast<ups::UpsEmulator*>(static_cast<std::intptr_t>(handle));
}

void throwJava(JNIEnv* env, const char* className, const char* message) {
  if (env->ExceptionCheck()) return;  // keep the first exception
  jclass type = env->FindClass(className);
  if (type != nullptr) env->ThrowNew(type, message);
}

// Runs body; a C++ exception becomes a Java exception and the native answers fallback.
template <typename Result, typename Body>
Result guarded(JNIEnv* env, Result fallback, Body body) {
  try {
    return body();
  } catch (const std::invalid_argument& error) {
    throwJava(env, "java/lang/IllegalArgumentException", error.what());
  } catch (const std::exception& error) {
    throwJava(env, "java/lang/IllegalStateException", error.what());
  } catch (...) {
    throwJava(env, "java/lang/IllegalStateException", "unknown C++ exception");
  }
  return fallback;
}

// Java exception pending when the string cannot be had; the caller then returns at once.
struct JavaText {
  class Missing {};
  std::string text;
  JavaText(JNIEnv* env, jstring value) {
    if (value == nullptr) {
      throwJava(env, "java/lang/NullPointerException", "node name");
      throw Missing();
    }
    const char* chars = env->GetStringUTFChars(value, nullptr);
    if (chars == nullptr) throw Missing();
    text = chars;
    env->ReleaseStringUTFChars(value, chars);
  }
};

std::vector<uint8_t> bytesOf(JNIEnv* env, jbyteArray array) {
  std::vector<uint8_t> bytes(static_cast<size_t>(env->GetArrayLength(array)));
  if (!bytes.empty())
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

// The echo answer: 63 row records; record i carries message byte i while the message lasts, then i.
std::vector<ups::Batch> echoAnswer(const ups::OutputReport& report) {
  std::vector<uint8_t> data(63);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i < report.values.size() ? report.values[i] : static_cast<int32_t>(i));
  return {ups::rowBatch(data)};
}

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

EXPORT jlong JNICALL NATIVE(create)(JNIEnv* env, jclass) {
  return guarded<jlong>(env, 0, [&] {
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(new ups::UpsEmulator()));
  });
}

EXPORT void JNICALL NATIVE(destroy)(JNIEnv* env, jclass, jlong handle) {
  guarded<int>(env, 0, [&] {
    delete emulatorOf(handle);
    return 0;
  });
}

EXPORT void JNICALL NATIVE(addNode)(JNIEnv* env, jclass, jlong handle, jstring name, jint openErrno,
                                    jint devinfoErrno, jshort vendor, jshort product, jboolean serialUsage,
                                    jint serialIndex, jbyteArray serial, jint setUsagesErrno,
                                    jint setReportErrno, jboolean batchReads) {
  try {
    JavaText node(env, name);
    guarded<int>(env, 0, [&] {
      ups::NodeConfig config;
      config.name = node.text;
      config.openErrno = openErrno;
      config.devinfoErrno = devinfoErrno;
      config.vendor = vendor;
      config.product = product;
      config.serialUsage = serialUsage == JNI_TRUE;
      config.serialIndex = serialIndex;
      if (serial == nullptr)
        config.serialString.reset();
      else
        config.serialString = bytesOf(env, serial);
      config.setUsagesErrno = setUsagesErrno;
      config.setReportErrno = setReportErrno;
      config.batchReads = batchReads == JNI_TRUE;
      emulatorOf(handle)->addNode(config);
      return 0;
    });
  } catch (const JavaText::Missing&) {
  }
}

EXPORT void JNICALL NATIVE(scriptAnswer)(JNIEnv* env, jclass, jlong handle, jstring name, jlong delayMillis,
                                         jobjectArray batches) {
  try {
    JavaText node(env, name);
    std::vector<ups::Batch> answer;
    for (jsize i = 0; i < env->GetArrayLength(batches); ++i) {
      auto batch = static_cast<jbyteArray>(env->GetObjectArrayElement(batches, i));
      answer.push_back(ups::rowBatch(bytesOf(env, batch)));
      env->DeleteLocalRef(batch);
    }
    guarded<int>(env, 0, [&] {
      emulatorOf(handle)->scriptAnswer(node.text, std::move(answer), milliseconds(delayMillis));
      return 0;
    });
  } catch (const JavaText::Missing&) {
  }
}

EXPORT void JNICALL NATIVE(deliver)(JNIEnv* env, jclass, jlong handle, jstring name, jbyteArray batch) {
  try {
    JavaText node(env, name);
    if (batch == nullptr) {
      throwJava(env, "java/lang/NullPointerException", "batch");
      return;
    }
    ups::Batch records = ups::rowBatch(bytesOf(env, batch));
    guarded<int>(env, 0, [&] {
      emulatorOf(handle)->deliver(node.text, std::move(records));
      return 0;
    });
  } catch (const JavaText::Missing&) {
  }
}

EXPORT jboolean JNICALL NATIVE(waitForDeliveries)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                                  jlong timeoutMillis) {
  try {
    JavaText node(env, name);
    return guarded<jboolean>(env, JNI_FALSE, [&] {
      return static_cast<jboolean>(emulatorOf(handle)->waitForDeliveries(node.text, static_cast<size_t>(count),
                                                                         milliseconds(timeoutMillis)));
    });
  } catch (const JavaText::Missing&) {
    return JNI_FALSE;
  }
}

EXPORT void JNICALL NATIVE(answerWithEcho)(JNIEnv* env, jclass, jlong handle, jstring name) {
  try {
    JavaText node(env, name);
    guarded<int>(env, 0, [&] {
      emulatorOf(handle)->setAutoAnswer(node.text, echoAnswer);
      return 0;
    });
  } catch (const JavaText::Missing&) {
  }
}

// Each report as one int array: report type, report ID, then the values.
EXPORT jobjectArray JNICALL NATIVE(outputReports)(JNIEnv* env, jclass, jlong handle, jstring name) {
  try {
    JavaText node(env, name);
    return guarded<jobjectArray>(env, nullptr, [&]() -> jobjectArray {
      std::vector<ups::OutputReport> reports = emulatorOf(handle)->outputReports(node.text);
      jclass intArray = env->FindClass("[I");
      if (intArray == nullptr) return nullptr;
      jobjectArray result = env->NewObjectArray(static_cast<jsize>(reports.size()), intArray, nullptr);
      env->DeleteLocalRef(intArray);
      if (result == nullptr) return nullptr;
      for (size_t i = 0; i < reports.size(); ++i) {
        std::vector<jint> fields{static_cast<jint>(reports[i].reportType), static_cast<jint>(reports[i].reportId)};
        fields.insert(fields.end(), reports[i].values.begin(), reports[i].values.end());
        jintArray entry = env->NewIntArray(static_cast<jsize>(fields.size()));
        if (entry == nullptr) return nullptr;
        env->SetIntArrayRegion(entry, 0, static_cast<jsize>(fields.size()), fields.data());
        env->SetObjectArrayElement(result, static_cast<jsize>(i), entry);
        env->DeleteLocalRef(entry);
      }
      return result;
    });
  } catch (const JavaText::Missing&) {
    return nullptr;
  }
}

EXPORT jboolean JNICALL NATIVE(waitForOutputReports)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                                     jlong timeoutMillis) {
  try {
    JavaText node(env, name);
    return guarded<jboolean>(env, JNI_FALSE, [&] {
      return static_cast<jboolean>(emulatorOf(handle)->waitForOutputReports(node.text, static_cast<size_t>(count),
                                                                            milliseconds(timeoutMillis)));
    });
  } catch (const JavaText::Missing&) {
    return JNI_FALSE;
  }
}

EXPORT jint JNICALL NATIVE(openCount)(JNIEnv* env, jclass, jlong handle, jstring name) {
  try {
    JavaText node(env, name);
    return guarded<jint>(env, -1, [&] { return emulatorOf(handle)->openCount(node.text); });
  } catch (const JavaText::Missing&) {
    return -1;
  }
}

EXPORT jboolean JNICALL NATIVE(waitForOpenCount)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                                 jlong timeoutMillis) {
  try {
    JavaText node(env, name);
    return guarded<jboolean>(env, JNI_FALSE, [&] {
      return static_cast<jboolean>(
          emulatorOf(handle)->waitForOpenCount(node.text, count, milliseconds(timeoutMillis)));
    });
  } catch (const JavaText::Missing&) {
    return JNI_FALSE;
  }
}

EXPORT jint JNICALL NATIVE(totalOpens)(JNIEnv* env, jclass, jlong handle, jstring name) {
  try {
    JavaText node(env, name);
    return guarded<jint>(env, -1, [&] { return emulatorOf(handle)->totalOpens(node.text); });
  } catch (const JavaText::Missing&) {
    return -1;
  }
}

EXPORT jint JNICALL NATIVE(ioctlCount)(JNIEnv* env, jclass, jlong handle, jstring name, jstring request) {
  try {
    JavaText node(env, name);
    JavaText requestName(env, request);
    return guarded<jint>(env, -1,
                         [&] { return emulatorOf(handle)->ioctlCount(node.text, requestCode(requestName.text)); });
  } catch (const JavaText::Missing&) {
    return -1;
  }
}

EXPORT jint JNICALL NATIVE(readCount)(JNIEnv* env, jclass, jlong handle, jstring name) {
  try {
    JavaText node(env, name);
    return guarded<jint>(env, -1, [&] { return emulatorOf(handle)->readCount(node.text); });
  } catch (const JavaText::Missing&) {
    return -1;
  }
}

// waitForReads and waitForPollers: true once the count is reached, false on timeout.
template <typename Wait>
jboolean waitOnNode(JNIEnv* env, jstring name, Wait wait) {
  try {
    JavaText node(env, name);
    return guarded<jboolean>(env, JNI_FALSE, [&] { return static_cast<jboolean>(wait(node.text)); });
  } catch (const JavaText::Missing&) {
    return JNI_FALSE;
  }
}

EXPORT jboolean JNICALL NATIVE(waitForReads)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                             jlong timeoutMillis) {
  return waitOnNode(env, name, [&](const std::string& node) {
    return emulatorOf(handle)->waitForReads(node, count, milliseconds(timeoutMillis));
  });
}

EXPORT jboolean JNICALL NATIVE(waitForPollers)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                               jlong timeoutMillis) {
  return waitOnNode(env, name, [&](const std::string& node) {
    return emulatorOf(handle)->waitForPollers(node, count, milliseconds(timeoutMillis));
  });
}

EXPORT void JNICALL NATIVE(emptyReads)(JNIEnv* env, jclass, jlong handle, jstring name, jint count) {
  try {
    JavaText node(env, name);
    guarded<int>(env, 0, [&] {
      emulatorOf(handle)->emptyReads(node.text, count);
      return 0;
    });
  } catch (const JavaText::Missing&) {
  }
}

EXPORT void JNICALL NATIVE(holdReports)(JNIEnv* env, jclass, jlong handle, jstring name, jlong holdMillis,
                                        jint count) {
  try {
    JavaText node(env, name);
    guarded<int>(env, 0, [&] {
      emulatorOf(handle)->holdReports(node.text, milliseconds(holdMillis), count);
      return 0;
    });
  } catch (const JavaText::Missing&) {
  }
}

EXPORT jboolean JNICALL NATIVE(waitForHeldReport)(JNIEnv* env, jclass, jlong handle, jstring name,
                                                  jlong timeoutMillis) {
  return waitOnNode(env, name, [&](const std::string& node) {
    return emulatorOf(handle)->waitForHeldReport(node, milliseconds(timeoutMillis));
  });
}

EXPORT jboolean JNICALL NATIVE(waitForHeldBack)(JNIEnv* env, jclass, jlong handle, jstring name, jint count,
                                                jlong timeoutMillis) {
  return waitOnNode(env, name, [&](const std::string& node) {
    return emulatorOf(handle)->waitForHeldBack(node, count, milliseconds(timeoutMillis));
  });
}

EXPORT jint JNICALL NATIVE(closesThatWaitedForAReport)(JNIEnv* env, jclass, jlong handle, jstring name) {
  try {
    JavaText node(env, name);
    return guarded<jint>(env, -1, [&] { return emulatorOf(handle)->closesThatWaitedForAReport(node.text); });
  } catch (const JavaText::Missing&) {
    return -1;
  }
}

EXPORT jint JNICALL NATIVE(callsOnClosedDescriptors)(JNIEnv* env, jclass, jlong handle) {
  return guarded<jint>(env, -1, [&] { return emulatorOf(handle)->callsOnClosedDescriptors(); });
}

EXPORT jboolean JNICALL NATIVE(sendForeignReport)(JNIEnv* env, jclass, jlong, jstring name) {
  try {
    JavaText node(env, name);
    const std::string path = "/dev/usb/" + node.text;
    const int descriptor = open(path.c_str(), O_RDWR);
    if (descriptor < 0) return JNI_FALSE;
    // Kept open to the end of the process: the report may be held in the call long after this returns.
    std::thread([descriptor] {
      hiddev_report_info report{};
      report.report_type = HID_REPORT_TYPE_OUTPUT;
      report.report_id = 0x90;
      report.num_fields = 1;
      ioctl(descriptor, HIDIOCSREPORT, &report);
    }).detach();
    return JNI_TRUE;
  } catch (const JavaText::Missing&) {
    return JNI_FALSE;
  } catch (const std::exception& error) {
    throwJava(env, "java/lang/IllegalStateException", error.what());
    return JNI_FALSE;
  }
}

EXPORT void JNICALL NATIVE(unplug)(JNIEnv* env, jclass, jlong handle, jstring name) {
  try {
    JavaText node(env, name);
    guarded<int>(env, 0, [&] {
      emulatorOf(handle)->unplug(node.text);
      return 0;
    });
  } catch (const JavaText::Missing&) {
  }
}

EXPORT void JNICALL NATIVE(removeNode)(JNIEnv* env, jclass, jlong handle, jstring name) {
  try {
    JavaText node(env, name);
    guarded<int>(env, 0, [&] {
      emulatorOf(handle)->removeNode(node.text);
      return 0;
    });
  } catch (const JavaText::Missing&) {
  }
}

EXPORT jstring JNICALL NATIVE(testbedFolder)(JNIEnv* env, jclass) {
  const char* folder = std::getenv("UMOCKDEV_DIR");  // set by the first emulator of the process
  return folder == nullptr ? nullptr : env->NewStringUTF(folder);
}
