// Compiles the interface on its own so that a missing include shows up here first.
#include "server/internal/control/store.h"
