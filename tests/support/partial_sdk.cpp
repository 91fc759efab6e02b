// A library with only the first of the billing SDK's functions: one the
// service must refuse as a whole.
#include "sdk/extend_sdk.h"

extern "C" int Extend_SDK_Init(const ExtendInitRecord*) { return 0; }
