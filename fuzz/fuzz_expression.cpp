// Fuzz target: JSON text, parsed here (the system never parses JSON text itself), through the
// expression compiler with evaluation over a small map-backed source, the descriptor-expression set
// and the unguarded-reference analysis. A top-level array is also taken as a model's list of
// expressions. Expected exceptions: the compile and descriptor errors and the analysis's
// nesting limit.

#include "fuzz/fuzz_input.hpp"
#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/exceptions.hpp"
#include "sdk/expressions/expression_set.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/expressions/tests/map_source.hpp"
#include "tools/common/unguarded_references.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace jsonexpr = corvex_plugin_sdk::ingestor::jsonexpr;
namespace qev = corvex_plugin_sdk::qev;
using corvex_fuzz::keep;
using json = nlohmann::json;
using Array = jsonexpr::Array;

// A value of every kind, names of the forms that models read, and one rank pin's tensor.
corvex_test::MapSource source() {
    return {{"x", 2.5},
            {"n", 3},
            {"s", "v=2.500000"},
            {"b", true},
            {"a", Array{1, 2.5, "z"}},
            {"u", Array{jsonexpr::Value()}},
            {"t.rank", 4},
            {"t.dims[0]", 8},
            {"t.stride_order", Array{3, 2, 1, 0}},
            {"graph.flops", 1e12},
            {"graph.nodes[0].attn_scale_value", 0.125}};
}

void evaluate(const jsonexpr::Expression<qev::VariableContext>& expression) {
    keep(expression.root->eval(source()).dump().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json input = json::parse(data, data + size, nullptr, false);
    if (input.is_discarded()) return 0;

    try {
        const auto expression = jsonexpr::compile<qev::VariableContext>(input);
        evaluate(expression);
        for (const std::string& name : expression.variables()) keep(name.size());
        keep(jsonexpr::referencesVariableRoot(expression, "kernel"));
    } catch (const jsonexpr::JsonExpressionCompileError&) {
    }

    // Moved, not copied: copying a JSON value recurses once per level of nesting.
    std::vector<json> model;
    if (input.is_array()) {
        for (json& element : input) model.push_back(std::move(element));
    } else {
        model.push_back(std::move(input));
    }
    try {
        const qev::ExpressionSet set(model);
        for (std::size_t i = 0; i < model.size(); ++i) keep(set.variables(i).size());
        for (const auto& entry : set.compiled()->entries) evaluate(entry.expression);
    } catch (const qev::JsonLogicError&) {
    }
    for (const char* metric : {"time", "tflops"}) {
        try {
            keep(corvex_tools::unguardedOptionalReferences(model, metric).size());
        } catch (const std::invalid_argument&) {
            // nesting limit
        }
    }
    return 0;
}
