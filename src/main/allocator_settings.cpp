// The allocator's settings, read by jemalloc when the program starts (this
// file is linked only where jemalloc is). Pages that the request path frees
// go back to the system after about a second, purged by jemalloc's own
// background thread rather than on the event loop; by default a burst of
// large requests kept the gateway's resident memory near its peak for ten
// seconds and more.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
