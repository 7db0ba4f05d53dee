// The floor of a Quillet run as a program of its own: start, sleep the given
// pauses one after the other through the layer, exit. With no pauses it
// measures a bare start and exit.
//
// Usage: floor_program [MS...]

#include "win32.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++)
        Sleep((DWORD)strtoul(argv[i], NULL, 10));
    return 0;
}
