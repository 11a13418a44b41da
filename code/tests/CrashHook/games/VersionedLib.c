/* A versioned shared library of the dump tests' games (file libdumpfoo.so.1.2.3, SONAME
 * libdumpfoo.so.1): the game crashes inside it. */

__attribute__((noinline, visibility("default"))) void DumpFoo_WriteThroughNull(int value)
{
    volatile int* nowhere = 0;
    *nowhere = value;
}

__attribute__((noinline, visibility("default"))) void DumpFoo_Crash(int value)
{
    DumpFoo_WriteThroughNull(value + 1);
}
