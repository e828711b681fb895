// The unit tests' source: tarnel_init takes whatever snapshot a test put here.
#pragma once

#include "platform/snapshot.h"

extern snapshot* next_snapshot;
