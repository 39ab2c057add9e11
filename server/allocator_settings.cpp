// jemalloc's options for salvo-server. jemalloc reads the program's
// `malloc_conf` when it starts; MALLOC_CONF in the environment still
// overrides any of them. Linked only where jemalloc is (not under the
// sanitizers, which bring their own allocator). docs/bench.md has the
// figures behind each.
//
//   background_thread:true  a thread of jemalloc's hands freed pages back to
//                           the system on its own, instead of waiting for
//                           later allocations to trigger the purge.
//   narenas:2               two arenas for all threads: with one per thread
//                           (jemalloc's default is four per core)
//                           every I/O thread keeps its own partly used pages
//                           and the arenas' own bookkeeping. Each thread keeps
//                           its cache (tcache), so most calls take no lock.
//   dirty_decay_ms:100      freed pages go back to the system after a tenth
//                           of a second rather than a second: under load the
//                           pages freed within the last decay time are what
//                           the process holds beyond its live data.
//   muzzy_decay_ms:0        and at once for good (no lazy second stage).
//   tcache_max:1024         each thread caches freed blocks of up to 1 KiB
//                           (not 32 KiB): what a thread's cache holds is
//                           never handed back by the decay, and after a
//                           burst every I/O thread kept the bigger blocks
//                           of it (frames, batches) for a long time.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,narenas:2,dirty_decay_ms:100,muzzy_decay_ms:0,tcache_max:1024";
}
