# Install rules, the javadoc, and the Debian packages (cpack -G DEB) built from them, laid out as Debian
# ships Java libraries with native code:
#
#   libnorviausb-jni    the library in /usr/lib/<multiarch>/jni and the udev rule (its postinst makes the
#                       group ups)
#   libnorviausb-java   the host classes as /usr/share/java/norvia-usb-<version>.jar (and norvia-usb.jar),
#                       the same jar with its POM in Debian's local Maven repository
#   libnorviausb-java-doc  their javadoc in /usr/share/doc/libnorviausb-java/api
#   norvia-probe        the command /usr/bin/norvia-probe over the installed jars
#   norvia-emulate      the command /usr/bin/norvia-emulate (a command run with an emulated UPS), its
#                       fault preload in /usr/lib/<multiarch>/norvia-emulate, and the client of its control
#                       socket for a user's tests as /usr/share/java/norvia-usb-testing-<version>.jar and in
#                       the Maven repository; only where umockdev is found and the build is native
#                       (tools/CMakeLists.txt builds it)
#
#   cmake --install build                  installs under /usr unless a prefix is given
#   (cd build && cpack -G DEB)             builds the .deb files in build/
#
# Each package is one install component (jni, java, javadoc, probe, emulate); CPack packs those only, so
# install rules that other parts of the tree may add stay out of the packages.

# The packages' home is /usr; a prefix given on the command line or in the cache still wins.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(NORVIA_DEBIAN_RELEASE 1)
set(NORVIA_DEBIAN_VERSION ${PROJECT_VERSION}-${NORVIA_DEBIAN_RELEASE})
set(NORVIA_JNI_PACKAGE libnorviausb-jni)
set(NORVIA_JAVA_PACKAGE libnorviausb-java)
set(NORVIA_JAVADOC_PACKAGE libnorviausb-java-doc)
set(NORVIA_PROBE_PACKAGE norvia-probe)
set(NORVIA_EMULATE_PACKAGE norvia-emulate)
if(TARGET norvia-emulate-installed)
  set(NORVIA_PACKAGE_EMULATE ON)
else()
  set(NORVIA_PACKAGE_EMULATE OFF)
endif()
set(NORVIA_MAVEN_GROUP com.norvia)
set(NORVIA_MAVEN_ARTIFACT norvia-usb)
set(NORVIA_JAR_NAME ${NORVIA_MAVEN_ARTIFACT}-${PROJECT_VERSION}.jar)
set(NORVIA_TESTING_ARTIFACT norvia-usb-testing)

# The Debian changelog's latest entry names the packages' version.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog NORVIA_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT NORVIA_CHANGELOG_HEAD MATCHES "\\(${NORVIA_DEBIAN_VERSION}\\)")
  message(FATAL_ERROR "packaging/changelog starts with \"${NORVIA_CHANGELOG_HEAD}\": its latest entry must be "
    "version ${NORVIA_DEBIAN_VERSION}, the project's version and Debian release")
endif()

# Debian's JVMs search /usr/lib/<multiarch>/jni by default (java.library.path), so the library goes
# there, named as System.loadLibrary("NorviaUsb") expects it.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(NORVIA_INSTALL_JNIDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/jni)
else()
  set(NORVIA_INSTALL_JNIDIR ${CMAKE_INSTALL_LIBDIR}/jni)
endif()
set(NORVIA_INSTALL_JAVADIR ${CMAKE_INSTALL_DATAROOTDIR}/java)
set(NORVIA_INSTALL_MAVENDIR
  ${CMAKE_INSTALL_DATAROOTDIR}/maven-repo/com/norvia/${NORVIA_MAVEN_ARTIFACT})
# udev reads the rules that packages ship from /usr/lib/udev/rules.d.
set(NORVIA_INSTALL_UDEVRULESDIR lib/udev/rules.d)

# --- Generated files: javadoc, gzipped changelog and manual page, POMs, links ---
set(NORVIA_STAGE ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${NORVIA_STAGE})

# The javadoc of the host classes, the Java API, the probe and the client of norvia-emulate's control socket
# (com.norvia.usb.testing), doclint on and its warnings as errors.
get_filename_component(NORVIA_JDK_BIN ${Java_JAVA_EXECUTABLE} DIRECTORY)
find_program(NORVIA_JAVADOC_EXECUTABLE javadoc HINTS ${NORVIA_JDK_BIN} REQUIRED)
file(GLOB_RECURSE NORVIA_JAVADOC_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/java/host/*.java ${PROJECT_SOURCE_DIR}/java/api/*.java ${PROJECT_SOURCE_DIR}/java/probe/*.java
  ${PROJECT_SOURCE_DIR}/java/testing/*.java)
set(NORVIA_JAVADOC_DIR ${PROJECT_BINARY_DIR}/javadoc)
string(REPLACE ";" ":" NORVIA_JUNIT_API_CLASSPATH "${NORVIA_JUNIT_API_JARS}")
add_custom_command(OUTPUT ${NORVIA_JAVADOC_DIR}/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${NORVIA_JAVADOC_DIR}
  COMMAND ${NORVIA_JAVADOC_EXECUTABLE} -Xdoclint:all -Werror -quiet -notimestamp -encoding UTF-8
    -doctitle "Norvia USB ${PROJECT_VERSION}" -windowtitle "Norvia USB ${PROJECT_VERSION}"
    -classpath "${NORVIA_JUNIT_API_CLASSPATH}" -d ${NORVIA_JAVADOC_DIR} ${NORVIA_JAVADOC_SOURCES}
  DEPENDS ${NORVIA_JAVADOC_SOURCES}
  COMMENT "javadoc of the host classes, the Java API, the probe and the testing client (doclint on, warnings are errors)"
  VERBATIM)
add_custom_target(javadoc ALL DEPENDS ${NORVIA_JAVADOC_DIR}/index.html)

find_program(NORVIA_GZIP_EXECUTABLE gzip REQUIRED)
set(NORVIA_GZIPPED_FILES changelog norvia-probe.1)
if(NORVIA_PACKAGE_EMULATE)
  list(APPEND NORVIA_GZIPPED_FILES norvia-emulate.1)
endif()
set(NORVIA_GZIPPED_OUTPUTS)
foreach(file ${NORVIA_GZIPPED_FILES})
  list(APPEND NORVIA_GZIPPED_OUTPUTS ${NORVIA_STAGE}/${file}.gz)
  add_custom_command(OUTPUT ${NORVIA_STAGE}/${file}.gz
    COMMAND ${NORVIA_GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/packaging/${file} > ${NORVIA_STAGE}/${file}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${file}
    VERBATIM)
endforeach()
add_custom_target(package_files ALL DEPENDS ${NORVIA_GZIPPED_OUTPUTS})

# An artifact com.norvia:ARTIFACT (POM packaging/ARTIFACT.pom.in), staged in ${NORVIA_STAGE}/maven/ARTIFACT
# for the Maven repository: its POM under its version and under Debian's version "debian", which a Maven
# project can depend on whatever version the package holds, each beside a link to the jar in
# /usr/share/java; and the link /usr/share/java/ARTIFACT.jar to ARTIFACT-VERSION.jar.
function(norvia_maven_artifact NORVIA_MAVEN_ARTIFACT)
  foreach(NORVIA_POM_VERSION ${PROJECT_VERSION} debian)
    set(folder ${NORVIA_STAGE}/maven/${NORVIA_MAVEN_ARTIFACT}/${NORVIA_POM_VERSION})
    # A dependency's version in the POM: Debian's "debian" beside "debian", the real one beside the real one.
    if(NORVIA_POM_VERSION STREQUAL debian)
      set(NORVIA_JUNIT_POM_VERSION debian)
    else()
      set(NORVIA_JUNIT_POM_VERSION ${NORVIA_JUNIT_VERSION})
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${NORVIA_MAVEN_ARTIFACT}.pom.in
      ${folder}/${NORVIA_MAVEN_ARTIFACT}-${NORVIA_POM_VERSION}.pom @ONLY)
    set(link ${folder}/${NORVIA_MAVEN_ARTIFACT}-${NORVIA_POM_VERSION}.jar)
    file(REMOVE ${link})
    if(NORVIA_POM_VERSION STREQUAL debian)
      file(CREATE_LINK ../../../../../java/${NORVIA_MAVEN_ARTIFACT}.jar ${link} SYMBOLIC)
    else()
      file(CREATE_LINK ../../../../../java/${NORVIA_MAVEN_ARTIFACT}-${PROJECT_VERSION}.jar ${link} SYMBOLIC)
    endif()
  endforeach()
  file(REMOVE ${NORVIA_STAGE}/${NORVIA_MAVEN_ARTIFACT}.jar)
  file(CREATE_LINK ${NORVIA_MAVEN_ARTIFACT}-${PROJECT_VERSION}.jar ${NORVIA_STAGE}/${NORVIA_MAVEN_ARTIFACT}.jar
    SYMBOLIC)
endfunction()
norvia_maven_artifact(${NORVIA_MAVEN_ARTIFACT})
norvia_maven_artifact(${NORVIA_TESTING_ARTIFACT})
# Where the staged POMs are, for the tests that make a Maven repository of the build's jars.
set(NORVIA_MAVEN_STAGE ${NORVIA_STAGE}/maven)

# --- libnorviausb-jni ---
set(NORVIA_JNI_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NORVIA_JNI_PACKAGE})
install(TARGETS NorviaUsb LIBRARY DESTINATION ${NORVIA_INSTALL_JNIDIR} COMPONENT jni)
install(FILES packaging/60-norvia-ups.rules DESTINATION ${NORVIA_INSTALL_UDEVRULESDIR} COMPONENT jni)
# The README for users of the packages (access, depending on the jar, norvia-emulate, norvia-probe, a
# service), not the source tree's.
install(FILES packaging/README.Debian packaging/copyright DESTINATION ${NORVIA_JNI_DOCDIR} COMPONENT jni)

# --- libnorviausb-java ---
set(NORVIA_JAVA_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NORVIA_JAVA_PACKAGE})
get_target_property(NORVIA_HOST_JAR_FILE norvia-host JAR_FILE)
install(FILES ${NORVIA_HOST_JAR_FILE} DESTINATION ${NORVIA_INSTALL_JAVADIR} RENAME ${NORVIA_JAR_NAME}
  COMPONENT java)
install(FILES ${NORVIA_STAGE}/${NORVIA_MAVEN_ARTIFACT}.jar DESTINATION ${NORVIA_INSTALL_JAVADIR} COMPONENT java)
install(DIRECTORY ${NORVIA_STAGE}/maven/${NORVIA_MAVEN_ARTIFACT}/ DESTINATION ${NORVIA_INSTALL_MAVENDIR}
  COMPONENT java)
install(FILES packaging/copyright DESTINATION ${NORVIA_JAVA_DOCDIR} COMPONENT java)
# The example unit of a Java service that uses the UPS (README.Debian, "Running as a systemd service").
install(FILES packaging/ups-service.service DESTINATION ${NORVIA_JAVA_DOCDIR}/examples COMPONENT java)

# --- libnorviausb-java-doc ---
# The javadoc goes where Debian's java-doc packages put it: under the library package's doc folder.
set(NORVIA_JAVADOC_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NORVIA_JAVADOC_PACKAGE})
install(DIRECTORY ${NORVIA_JAVADOC_DIR}/ DESTINATION ${NORVIA_JAVA_DOCDIR}/api COMPONENT javadoc)
# The javadoc's copies of jQuery and jQuery UI give way to links to Debian's packages of them.
foreach(pair "jquery-3.7.1.min.js=jquery/jquery.min.js" "jquery-ui.min.js=jquery-ui/jquery-ui.min.js"
             "jquery-ui.min.css=jquery-ui/themes/base/jquery-ui.min.css")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 copy)
  list(GET pair 1 shared)
  install(CODE "
    set(copy \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NORVIA_JAVA_DOCDIR}/api/script-dir/${copy}\")
    if(NOT EXISTS \"\${copy}\")
      message(FATAL_ERROR \"the javadoc has no script-dir/${copy} to link to /usr/share/javascript/${shared}\")
    endif()
    file(REMOVE \"\${copy}\")
    file(CREATE_LINK ../../../../javascript/${shared} \"\${copy}\" SYMBOLIC)" COMPONENT javadoc)
endforeach()
# Its copyright names the javadoc's files that the JDK wrote, too.
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright NORVIA_COPYRIGHT)
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright-javadoc NORVIA_COPYRIGHT_JAVADOC)
file(CONFIGURE OUTPUT ${NORVIA_STAGE}/javadoc/copyright CONTENT "${NORVIA_COPYRIGHT}${NORVIA_COPYRIGHT_JAVADOC}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/copyright-javadoc)
install(FILES ${NORVIA_STAGE}/javadoc/copyright DESTINATION ${NORVIA_JAVADOC_DOCDIR} COMPONENT javadoc)
# Registered with doc-base, as lintian asks of HTML documentation.
install(FILES packaging/${NORVIA_JAVADOC_PACKAGE}.doc-base DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base
  RENAME ${NORVIA_JAVADOC_PACKAGE} COMPONENT javadoc)

# --- norvia-probe ---
set(NORVIA_PROBE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NORVIA_PROBE_PACKAGE})
get_target_property(NORVIA_PROBE_JAR_FILE norvia-probe JAR_FILE)
install(FILES ${NORVIA_PROBE_JAR_FILE} DESTINATION ${NORVIA_INSTALL_JAVADIR}
  RENAME norvia-probe-${PROJECT_VERSION}.jar COMPONENT probe)
file(REMOVE ${NORVIA_STAGE}/norvia-probe.jar)
file(CREATE_LINK norvia-probe-${PROJECT_VERSION}.jar ${NORVIA_STAGE}/norvia-probe.jar SYMBOLIC)
install(FILES ${NORVIA_STAGE}/norvia-probe.jar DESTINATION ${NORVIA_INSTALL_JAVADIR} COMPONENT probe)
install(PROGRAMS packaging/norvia-probe DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT probe)
install(FILES ${NORVIA_STAGE}/norvia-probe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT probe)
install(FILES packaging/copyright DESTINATION ${NORVIA_PROBE_DOCDIR} COMPONENT probe)

# --- norvia-emulate ---
set(NORVIA_EMULATE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NORVIA_EMULATE_PACKAGE})
if(NORVIA_PACKAGE_EMULATE)
  # The installed program finds the preload at this place relative to its own (tools/CMakeLists.txt).
  install(TARGETS norvia-emulate-installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulate)
  install(TARGETS ups_faults LIBRARY DESTINATION ${NORVIA_INSTALL_EMULATEDIR} COMPONENT emulate)
  install(FILES ${NORVIA_STAGE}/norvia-emulate.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emulate)
  # The client of its control socket goes with it: it speaks the protocol of this norvia-emulate.
  get_target_property(NORVIA_TESTING_JAR_FILE norvia-usb-testing JAR_FILE)
  install(FILES ${NORVIA_TESTING_JAR_FILE} DESTINATION ${NORVIA_INSTALL_JAVADIR}
    RENAME ${NORVIA_TESTING_ARTIFACT}-${PROJECT_VERSION}.jar COMPONENT emulate)
  install(FILES ${NORVIA_STAGE}/${NORVIA_TESTING_ARTIFACT}.jar DESTINATION ${NORVIA_INSTALL_JAVADIR} COMPONENT emulate)
  install(DIRECTORY ${NORVIA_STAGE}/maven/${NORVIA_TESTING_ARTIFACT}/
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/maven-repo/com/norvia/${NORVIA_TESTING_ARTIFACT} COMPONENT emulate)
  install(FILES packaging/copyright DESTINATION ${NORVIA_EMULATE_DOCDIR} COMPONENT emulate)
  # A java under norvia-emulate, for surefire's <jvm> (which takes only a path that ends in "java"): the
  # example's pom.xml names it.
  install(PROGRAMS packaging/java-under-emulator DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/norvia-emulate/bin
    RENAME java COMPONENT emulate)
  # The Maven project whose JUnit tests unplug and replug the emulated UPS, for users to copy.
  install(DIRECTORY examples/maven-junit DESTINATION ${NORVIA_EMULATE_DOCDIR}/examples COMPONENT emulate
    PATTERN target EXCLUDE)
endif()

# The packages' components and names, in the order of CPACK_COMPONENTS_ALL.
set(NORVIA_COMPONENT_PACKAGES "jni=${NORVIA_JNI_PACKAGE}" "java=${NORVIA_JAVA_PACKAGE}"
  "javadoc=${NORVIA_JAVADOC_PACKAGE}" "probe=${NORVIA_PROBE_PACKAGE}")
if(NORVIA_PACKAGE_EMULATE)
  list(APPEND NORVIA_COMPONENT_PACKAGES "emulate=${NORVIA_EMULATE_PACKAGE}")
endif()

# Every package's lintian overrides (packaging/lintian/<package>, each with its reason).
# Every package's lintian overrides (packaging/lintian/<package>, each with its reason) and Debian changelog.
set(NORVIA_COMPONENTS)
foreach(pair ${NORVIA_COMPONENT_PACKAGES})
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  list(APPEND NORVIA_COMPONENTS ${component})
  install(FILES packaging/lintian/${package} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT ${component})
  install(FILES ${NORVIA_STAGE}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    RENAME changelog.Debian.gz COMPONENT ${component})
endforeach()

# --- Debian packages ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norviausb)
set(CPACK_PACKAGE_VENDOR Norvia)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Norvia <support@norvia.example>")
# Each package's description starts with its own summary line (CPACK_DEBIAN_<COMPONENT>_DESCRIPTION):
# an empty project-wide summary keeps CPack from putting one in front of them.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${NORVIA_COMPONENTS})
# cpack packs what is built and does not rebuild the whole tree first (its "preinstall" step
# would otherwise build every target, the tests' too); `cmake --build build` comes before cpack,
# and the `package` target still builds everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NORVIA_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Norvia <support@norvia.example>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://norvia.example/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_JNI_PACKAGE_NAME ${NORVIA_JNI_PACKAGE})
set(CPACK_DEBIAN_JNI_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JNI_DESCRIPTION "JNI library for Norvia USB UPS devices
libNorviaUsb.so lets a Java application reach a Norvia USB UPS through
the Linux kernel's hiddev interface: discovery, opening the device, sending
messages and reading the UPS's answer rows. A udev rule gives the UPS's
hiddev node to the group ups.
.
The Java classes that load it are in the package libnorviausb-java.")
# Depends on the Poco Foundation library, libc and libstdc++ as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_JNI_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_JNI_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/postrm)

set(CPACK_DEBIAN_JAVA_PACKAGE_NAME ${NORVIA_JAVA_PACKAGE})
set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JAVA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_JAVA_PACKAGE_DEPENDS "${NORVIA_JNI_PACKAGE} (= ${NORVIA_DEBIAN_VERSION})")
set(CPACK_DEBIAN_JAVA_PACKAGE_SUGGESTS "${NORVIA_JAVADOC_PACKAGE}")
set(CPACK_DEBIAN_JAVA_DESCRIPTION "Java classes for Norvia USB UPS devices
The host classes of libNorviaUsb.so: NorviaUsb finds a Norvia USB UPS,
UsbUps opens it, sends messages and reads the answer rows. The jar is in
/usr/share/java and, with its POM, in Debian's local Maven repository as
${NORVIA_MAVEN_GROUP}:${NORVIA_MAVEN_ARTIFACT}. The javadoc is in the package
${NORVIA_JAVADOC_PACKAGE}.")

set(CPACK_DEBIAN_JAVADOC_PACKAGE_NAME ${NORVIA_JAVADOC_PACKAGE})
set(CPACK_DEBIAN_JAVADOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_JAVADOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_JAVADOC_PACKAGE_DEPENDS "libjs-jquery, libjs-jquery-ui")
set(CPACK_DEBIAN_JAVADOC_DESCRIPTION "Java classes for Norvia USB UPS devices - documentation
The javadoc of the host classes NorviaUsb and UsbUps, of the Java API
(com.norvia.usb) and of the probe, in
/usr/share/doc/${NORVIA_JAVA_PACKAGE}/api: for each method what it returns
in each case, what blocks and for how long, and the threading rule.")

set(CPACK_DEBIAN_PROBE_PACKAGE_NAME ${NORVIA_PROBE_PACKAGE})
set(CPACK_DEBIAN_PROBE_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROBE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PROBE_PACKAGE_DEPENDS
  "default-jre-headless (>= 2:1.17) | java17-runtime-headless, ${NORVIA_JAVA_PACKAGE} (= ${NORVIA_DEBIAN_VERSION})")
set(CPACK_DEBIAN_PROBE_DESCRIPTION "probe for Norvia USB UPS devices
norvia-probe lists the Norvia USB UPS devices that libNorviaUsb.so finds,
runs one exchange with the first, and, when it finds none or cannot open
it, says what the machine shows: the hiddev nodes, their vendors and
access rights, and whether the udev rule is installed.")

set(CPACK_DEBIAN_EMULATE_PACKAGE_NAME ${NORVIA_EMULATE_PACKAGE})
set(CPACK_DEBIAN_EMULATE_PACKAGE_SECTION devel)
# libumockdev0 and libc as dpkg-shlibdeps finds them; umockdev for the preload libumockdev-preload.so.0 and
# openjdk-17-jre-headless for the libjsig.so that norvia-emulate preloads by its path.
set(CPACK_DEBIAN_EMULATE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_EMULATE_PACKAGE_DEPENDS "umockdev, openjdk-17-jre-headless")
# junit5: the testing jar's JUnit extension needs JUnit Jupiter's API, which a JUnit 5 test has anyway.
set(CPACK_DEBIAN_EMULATE_PACKAGE_SUGGESTS "${NORVIA_PROBE_PACKAGE}, junit5")
set(CPACK_DEBIAN_EMULATE_DESCRIPTION "run a program with an emulated Norvia USB UPS
norvia-emulate runs a command with one emulated Norvia USB UPS at
/dev/usb/hiddev0 (umockdev), so that a Java program that uses
libNorviaUsb.so can be run and tried without the hardware. The emulated UPS
answers every message with one row; it can answer late, not at all, or be
unplugged while the command runs. When the command has ended, norvia-emulate
lists the output reports the UPS received.
.
While the command runs, a control socket lets its tests unplug and replug
the UPS, delay or silence its answers and count the messages it received.
The Java classes com.norvia.usb.testing are its client for JUnit tests:
/usr/share/java/norvia-usb-testing.jar, also in Debian's local Maven
repository as ${NORVIA_MAVEN_GROUP}:${NORVIA_TESTING_ARTIFACT}.")

if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/toolchains/debian-cross-packaging.cmake)
endif()

include(CPack)
