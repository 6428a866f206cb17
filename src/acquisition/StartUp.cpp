// The start-up routine: runs on the worker thread of every start and waits for
// the scan thread that it creates.
#include <pthread.h>

#include <cstdio>

#include "ScanInternal.h"

namespace {

// The scan thread names itself: naming another thread makes the C library open
// that thread's /proc comm file without close-on-exec, and a tool started at
// that moment would inherit it.
void* namedScanThread(void* unused) {
    pthread_setname_np(pthread_self(), "dido-scan");
    return optimizedThreadFunc(unused);
}

}  // namespace

int KorvelRTUIOInit(const std::string& path) {
    std::fflush(stdout);
    gLogger.init("DIDO_Driver", KorvelLogger::Level(1));
    // Written before the scan thread exists; its creation orders the read after.
    g_filename = path;
    gLogger.info("[RTU Hardware IO_v4]  started in background thread.\n");
    gLogger.debug("************Helllo***************\r\n");

    pthread_t scanThread;
    int created = pthread_create(&scanThread, nullptr, namedScanThread, nullptr);
    gLogger.debug("pthread_create returned: %d\n", created);
    if (created == 0) pthread_join(scanThread, nullptr);
    return 0;
}
