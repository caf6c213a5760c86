// The layer's cases once more with every element through its own value call: the road a host's
// value library without runs takes. The cases' expectations hold on both roads.
#include <gtest/gtest.h>

#include "layer/ValueRuns.h"

namespace {

class ElementCallsOnly : public ::testing::Environment {
  public:
    void SetUp() override { valueruns::UseElementCallsOnly(true); }
};

// gtest owns its environments.
::testing::Environment* const kElementCallsOnly = ::testing::AddGlobalTestEnvironment(new ElementCallsOnly);

} // namespace
