# The driver's sources, listed one by one (a file that goes missing fails the
# build), relative to the project's root. The fuzz targets' own build takes the
# tag database from here too, so the two lists cannot drift apart.
set(DIDO_TAGDB_SOURCES
  src/tagdb/Attributes.cpp
  src/tagdb/ChangeQueue.cpp
  src/tagdb/ConfigReport.cpp
  src/tagdb/ConfigLoader.cpp
  src/tagdb/FilterSettings.cpp
  src/tagdb/FilterTable.cpp
  src/tagdb/Globals.cpp
  src/tagdb/LineModeSettings.cpp
  src/tagdb/OutputSafety.cpp
  src/tagdb/PiMutex.cpp
  src/tagdb/ScanThreadRole.cpp
  src/tagdb/TagTable.cpp)
set(DIDO_SOURCES
  ${DIDO_TAGDB_SOURCES}
  src/gpio/ChipDiscovery.cpp
  src/gpio/GpioParse.cpp
  src/gpio/HeldOutputs.cpp
  src/gpio/LineHandles.cpp
  src/gpio/LineRequestV2.cpp
  src/gpio/ToolCommands.cpp
  src/gpio/ToolProcess.cpp
  src/acquisition/CardHealth.cpp
  src/acquisition/EventDelivery.cpp
  src/acquisition/EventWait.cpp
  src/acquisition/InputFilter.cpp
  src/acquisition/LegacyScan.cpp
  src/acquisition/ScanPriority.cpp
  src/acquisition/ScanThread.cpp
  src/acquisition/StartUp.cpp
  src/driver/DIDO_Driver.cpp
  src/driver/Exports.cpp
  src/driver/Heartbeat.cpp
  src/driver/SafeState.cpp
  src/driver/TagExchange.cpp)
