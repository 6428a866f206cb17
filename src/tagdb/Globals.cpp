// Every constructed global of the driver, defined in one file so that they are
// built in this order on library load and destroyed in reverse on unload.
#include "TagDatabase.h"
#include "PointSettings.h"

KorvelLogger::Logger gLogger;
std::unordered_map<std::string, InterfaceInfo> g_Interface;
std::vector<PiMutex> g_tagMutexes;
std::map<std::string, int> GPIOChip;
std::string g_filename;
std::vector<std::deque<ExternTagData>> g_tagBuffers;

TagInfo Tag[kMaxTags];
uint8_t g_storedLevels[kMaxTags];
int32_t Tagcount = 0;
int32_t g_DefaultQuality = 64;
std::atomic<bool> DIDOdrvrunning{false};

PiMutex g_tableLock;
PiMutex g_queueVectorsLock;
uint64_t g_loadGeneration = 0;

void resetTagDatabase() {
    g_Interface.clear();
    GPIOChip.clear();
    setTagCount(0);
    g_DefaultQuality = 64;
    replaceChangeQueues(0);
    g_filename.clear();
    // A counter keeps its line's level in place of its value's: no tag of a
    // fresh database is one.
    for (CountEdges& edges : g_tagCountEdges) edges = CountEdges::none;
    g_stateDir.clear();
}
