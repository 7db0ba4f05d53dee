// A program written for Windows includes <windows.h> for the kernel calls, types and constants;
// on Linux our layer declares them all in one header.
#pragma once
#include "win32.h"
