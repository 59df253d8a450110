/*
 * Defines the virtual destructor through which derived states are destroyed.
 */
#include "ModelRuntime/MLState.h"

namespace platform {

MLState::~MLState() = default;

}  // namespace platform
