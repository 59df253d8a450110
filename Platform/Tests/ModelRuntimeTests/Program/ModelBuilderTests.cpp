#include <gtest/gtest.h>

#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

}  // namespace
}  // namespace platform::mil
