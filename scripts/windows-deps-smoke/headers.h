// Exercises the header-only libraries; see headers.cpp.
#pragma once

#include <string>

// One line naming the library versions, or "" when one of them fails.
std::string HeaderOnlyReport();
