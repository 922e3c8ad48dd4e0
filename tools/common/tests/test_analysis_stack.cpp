// The analysis fits the stack documented for the build at the deepest nesting the compiler takes,
// in every shape.
#include "tests/support/nesting_shapes.hpp"
#include "tests/support/stack_probe.hpp"

#include "tools/common/unguarded_references.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

namespace {

// The README's "Stack" figure of the analysis, in KiB: Release build, sanitizer build.
constexpr corvex_test::StackFigures kAnalysisStack{40, 420};

TEST(AnalysisStack, DepthLimitFitsTheDocumentedStack) {
    corvex_test::StackBudget analysing("unguardedOptionalReferences", kAnalysisStack);
    for (const corvex_test::DeepestExpression& deepest : corvex_test::deepestCompiledExpressions()) {
        const std::vector<nlohmann::json> models{deepest.expression};
        bool rejected = false;
        analysing.run(deepest.shape, [&] {
            try {
                (void)corvex_tools::unguardedOptionalReferences(models, "time");
            } catch (const std::invalid_argument&) {
                rejected = true;
            }
        });
        EXPECT_FALSE(rejected) << "the analysis rejects what the compiler takes: " << deepest.shape;
    }
    EXPECT_TRUE(analysing.fits());
}

}  // namespace
