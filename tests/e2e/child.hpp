#pragma once
// The harness moved to tests/harness; this name keeps tests written against
// the old place compiling. New tests include tests/harness/child.hpp.
#include "tests/harness/child.hpp"
