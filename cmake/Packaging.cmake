# Install rules, the javadoc and the POMs, from which the source package (debian/) makes the Debian
# packages, laid out as Debian ships Java libraries with native code:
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
# `cmake --install` installs the programs and libraries (under /usr unless a prefix is given); the files
# that Debian's helpers install (the Maven artifacts, the javadoc, the udev rule, the manual pages, the
# documents) are built here and named in debian/. `dpkg-buildpackage -b` builds the packages.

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
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog NORVIA_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT NORVIA_CHANGELOG_HEAD MATCHES "\\(${NORVIA_DEBIAN_VERSION}\\)")
  message(FATAL_ERROR "debian/changelog starts with \"${NORVIA_CHANGELOG_HEAD}\": its latest entry must be "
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

# --- Generated files: javadoc, POMs ---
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

# Each Maven artifact's javadoc as a jar, ${NORVIA_STAGE}/ARTIFACT-javadoc.jar, that maven-repo-helper puts
# beside the artifact's jar and POM under the classifier "javadoc" (debian/libnorviausb-java-doc.poms), where
# an IDE attaches it: the javadoc of the artifact's own classes alone (SOURCES), under TITLE, doclint on as
# above. The jar's entries get fixed times and order in the package (dh_strip_nondeterminism).
function(norvia_javadoc_jar artifact title)
  set(dir ${PROJECT_BINARY_DIR}/javadoc-${artifact})
  set(jar ${NORVIA_STAGE}/${artifact}-javadoc.jar)
  add_custom_command(OUTPUT ${jar}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir} ${jar}
    COMMAND ${NORVIA_JAVADOC_EXECUTABLE} -Xdoclint:all -Werror -quiet -notimestamp -encoding UTF-8
      -doctitle "${title} ${PROJECT_VERSION}" -windowtitle "${title} ${PROJECT_VERSION}"
      -classpath "${NORVIA_JUNIT_API_CLASSPATH}" -d ${dir} ${ARGN}
    COMMAND ${Java_JAR_EXECUTABLE} --create --file ${jar} -C ${dir} .
    DEPENDS ${ARGN}
    COMMENT "javadoc jar of com.norvia:${artifact}"
    VERBATIM)
  add_custom_target(javadoc-jar-${artifact} ALL DEPENDS ${jar})
endfunction()
norvia_javadoc_jar(${NORVIA_MAVEN_ARTIFACT} "Norvia USB" ${NORVIA_HOST_SOURCES})
file(GLOB_RECURSE NORVIA_TESTING_JAVADOC_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/java/testing/*.java)
norvia_javadoc_jar(${NORVIA_TESTING_ARTIFACT} "Norvia USB testing" ${NORVIA_TESTING_JAVADOC_SOURCES})

# An artifact com.norvia:ARTIFACT (POM packaging/ARTIFACT.pom.in), staged in ${NORVIA_STAGE}/maven/ARTIFACT
# for the Maven repository: its POM under its version and under Debian's version "debian", which a Maven
# project can depend on whatever version the package holds, each beside a link to the jar in
# /usr/share/java, for the tests that make a Maven repository of the build's jars; and the POM that
# maven-repo-helper installs (debian/*.poms), ${NORVIA_STAGE}/ARTIFACT.pom, the one under its version.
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
  configure_file(${NORVIA_STAGE}/maven/${NORVIA_MAVEN_ARTIFACT}/${PROJECT_VERSION}/${NORVIA_MAVEN_ARTIFACT}-${PROJECT_VERSION}.pom
    ${NORVIA_STAGE}/${NORVIA_MAVEN_ARTIFACT}.pom COPYONLY)
endfunction()
norvia_maven_artifact(${NORVIA_MAVEN_ARTIFACT})
norvia_maven_artifact(${NORVIA_TESTING_ARTIFACT})
# Where the staged POMs are, for the tests that make a Maven repository of the build's jars.
set(NORVIA_MAVEN_STAGE ${NORVIA_STAGE}/maven)


# The agent of norvia-emulate's java (packaging/java-under-emulator): System.out on a descriptor of its own.
if(NORVIA_PACKAGE_EMULATE)
  file(GLOB_RECURSE NORVIA_SYSTEM_OUT_AGENT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/java/launcher/*.java)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/system-out-agent.manifest.in system-out-agent.manifest @ONLY)
  add_jar(system-out-agent SOURCES ${NORVIA_SYSTEM_OUT_AGENT_SOURCES} OUTPUT_NAME system-out-agent
    MANIFEST ${PROJECT_BINARY_DIR}/system-out-agent.manifest)
endif()

# --- What `cmake --install` installs, and debian/*.install splits into packages ---
# libnorviausb-jni: the library (the udev rule goes in through dh_installudev, README.Debian through
# dh_installdocs).
install(TARGETS NorviaUsb LIBRARY DESTINATION ${NORVIA_INSTALL_JNIDIR})

# norvia-probe: the program over the installed jars (the host classes' jar and its POM go in through
# maven-repo-helper, debian/libnorviausb-java.poms).
get_target_property(NORVIA_PROBE_JAR_FILE norvia-probe JAR_FILE)
install(FILES ${NORVIA_PROBE_JAR_FILE} DESTINATION ${NORVIA_INSTALL_JAVADIR} RENAME norvia-probe-${PROJECT_VERSION}.jar)
file(REMOVE ${NORVIA_STAGE}/norvia-probe.jar)
file(CREATE_LINK norvia-probe-${PROJECT_VERSION}.jar ${NORVIA_STAGE}/norvia-probe.jar SYMBOLIC)
install(FILES ${NORVIA_STAGE}/norvia-probe.jar DESTINATION ${NORVIA_INSTALL_JAVADIR})
install(PROGRAMS packaging/norvia-probe DESTINATION ${CMAKE_INSTALL_BINDIR})

# norvia-emulate (its testing jar and POM go in through debian/norvia-emulate.poms).
if(NORVIA_PACKAGE_EMULATE)
  # The installed program finds the preload at this place relative to its own (tools/CMakeLists.txt).
  install(TARGETS norvia-emulate-installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS ups_faults LIBRARY DESTINATION ${NORVIA_INSTALL_EMULATEDIR})
  # A java under norvia-emulate, for surefire's <jvm> (which takes only a path that ends in "java"): the
  # example's pom.xml names it. Its agent (system-out-agent.jar, one folder up) keeps System.out on the
  # standard output it was given while the JVM's native standard output goes to standard error.
  install(PROGRAMS packaging/java-under-emulator DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/norvia-emulate/bin
    RENAME java)
  get_target_property(NORVIA_SYSTEM_OUT_AGENT_JAR system-out-agent JAR_FILE)
  install(FILES ${NORVIA_SYSTEM_OUT_AGENT_JAR} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/norvia-emulate)
endif()
