// A program written for Windows includes <conio.h> for _getch;
// on Linux our layer declares them all in one header.
#pragma once
#include "win32.h"
