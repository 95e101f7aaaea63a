# The library's own sources (relative to the source folder), for the library and for the suite's
# clang builds (tests/hardening/fuzz), which compile them again with the thread-safety analysis.
set(NORVIA_CORE_SOURCES
  NorviaUsb.cpp UsbUps.cpp Logging.cpp Discovery.cpp OpenClose.cpp ExitClose.cpp ReadRow.cpp
  ExchangeSession.cpp HiddevNode.cpp RowAssembly.cpp ModifiedUtf8.cpp DiscoveryRecord.cpp NodeListing.cpp)
