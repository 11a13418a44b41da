/* A library smaller than a page of code, linked without a build id: its identifier is made from a
 * ".text" shorter than a page whose size is no multiple of 16. */

int DumpTiny_Scale(int x)
{
    return x * 7 + 3;
}
