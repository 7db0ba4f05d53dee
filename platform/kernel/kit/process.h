// A program written for Windows includes <process.h> for _beginthreadex and _endthreadex;
// on Linux our layer declares them all in one header.
#pragma once
#include "win32.h"
