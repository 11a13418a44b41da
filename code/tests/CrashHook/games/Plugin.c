/* A plugin the dump tests' game loads, deletes and then crashes in. */

__attribute__((noinline)) static void DumpPlugin_WriteThroughNull(int value)
{
    volatile int* nowhere = 0;
    *nowhere = value;
}

__attribute__((noinline, visibility("default"))) void DumpPlugin_Crash(int value)
{
    DumpPlugin_WriteThroughNull(value + 1);
}
