// Linked into every program of a sanitizer build, so that the programs the
// tests start (the installer on the simulated board, the companion programs)
// stop at their first finding exactly as the tests themselves do, whatever
// environment they were started with. ASAN_OPTIONS, UBSAN_OPTIONS and
// LSAN_OPTIONS still add to these or override them.
extern "C" {
const char *__asan_default_options()
{
    // A failed allocation is answered as without the sanitizer, with a null
    // pointer: the program's own handling of it is under test (under a
    // lowered address-space limit, say).
    return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:"
           "strict_init_order=1:allocator_may_return_null=1";
}

const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

const char *__lsan_default_options()
{
    // Only findings reach the log: the list of suppressions used is none.
    return "suppressions=" VELLIX_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
}
