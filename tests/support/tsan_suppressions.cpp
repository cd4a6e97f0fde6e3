// What ThreadSanitizer is not to report in the test programs, built into each of them so that
// a direct run is checked the same way as one through CTest.
//
// SQLite reads the header of a database's WAL index, which the connections of one process
// share in memory, without a lock while another connection may be rewriting it: it reads the
// header twice and retries when the copies differ, with memory barriers that ThreadSanitizer
// does not see in the uninstrumented sqlite3.c. Those reads and the writes they meet are named
// here, and nothing else of SQLite or of this project.
#if defined(__SANITIZE_THREAD__)
#define QOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOR_TSAN 1
#endif
#endif

#ifdef QOR_TSAN
extern "C" const char* __tsan_default_suppressions() {
    return "race:walIndexTryHdr\n"
           "race:walIndexWriteHdr\n"
           "race:walTryBeginRead\n"
           "race:walIndexReadHdr\n";
}
#endif
