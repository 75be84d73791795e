// The options package: hook lists and the convention for applying them (see hooks.h).
#pragma once

#include "framework/options/hooks.h"
