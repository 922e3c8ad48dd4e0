// Compiling and evaluating a model expression, and publishing and dumping a feature context.
#include "bench/alloc_counter.hpp"
#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/feature_context.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

namespace jx = corvex_plugin_sdk::ingestor::jsonexpr;
namespace qev = corvex_plugin_sdk::qev;
using nlohmann::json;

// A time model of an attention node: guards, arithmetic, comparisons, a layout alias (or the stride
// order it stands for).
json modelExpression(bool layoutAlias = true) {
    // The condition reads a mask dimension guarded by present. The first branch divides flops by
    // cu_count times clock_mhz times 1000000 and scales the result by an optional value that
    // defaults to 1.0. The second branch sums seven terms, each using further operators.
    std::string text = R"({"if": [
        {"and": [{"present": ["$graph.nodes[0].attn_mask.dims[2]"]},
                 {">": ["$graph.nodes[0].q.dims[2]", 128]},
                 {"==": ["$graph.tensors[0].stride_order", "bshd"]}]},
        {"*": [{"/": ["$graph.flops", {"*": ["$device.cu_count", "$device.clock_mhz", 1000000]}]},
               {"value_or_default": ["$graph.nodes[0].attn_scale_value", 1.0]}]},
        {"+": [{"ceil_div": ["$graph.nodes[0].q.dims[2]", 64]},
               {"log2": {"max": ["$graph.nodes[0].k.dims[2]", 1]}},
               {"rsqrt": "$graph.logical_bytes"},
               {"min": [{"pow": [2, {"abs": "$graph.nodes[0].q.dims[3]"}]}, 4096]},
               {"-": ["$graph.nodes[0].q.dims[1]", 1]},
               {"?:": [{"in": ["$graph.nodes[0].q.data_type", [2, 3]]}, 0.5, 1]},
               {"!": {"divisible": ["$graph.nodes[0].q.dims[3]", 8]}}]}
    ]})";
    // The searched text includes both quotes, 6 characters, so the literal "bshd" becomes the
    // array [3, 1, 2, 0] and the comparison has no alias to resolve. The two variants differ only
    // in that operand.
    if (!layoutAlias) text.replace(text.find(R"("bshd")"), 6, "[3, 1, 2, 0]");
    return json::parse(text);
}

// Values and operator objects; an operator's argument array is not a node of its own.
std::size_t countNodes(const json& j) {
    // An operator object counts 1 and reads only its first member, whose value is the argument
    // list. For {"-": ["$x", 1]} that gives 1 + 1 + 1 = 3.
    if (j.is_object()) {
        std::size_t n = 1;
        const json& args = j.begin().value();
        // An argument array adds its elements but not itself. A single non-array argument, as in
        // {"abs": "$x"}, counts as one child.
        if (args.is_array()) {
            for (const json& a : args) n += countNodes(a);
        } else {
            n += countNodes(args);
        }
        return n;
    }
    // A literal array inside the arguments is a value, so it counts 1 plus its elements: the [2,
    // 3] of the "in" term counts 3.
    if (j.is_array()) {
        std::size_t n = 1;
        for (const json& a : j) n += countNodes(a);
        return n;
    }
    return 1;
}

void BM_CompileExpression(benchmark::State& state) {
    // Argument 1 keeps the alias "bshd"; argument 0 uses the literal stride order.
    const json model = modelExpression(state.range(0) != 0);
    const auto nodes = static_cast<double>(countNodes(model));
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) {
        auto expression = jx::compile<qev::VariableContext>(model);
        benchmark::DoNotOptimize(expression.root.get());
    }
    allocs.report(state, "allocs_per_call");
    state.counters["nodes"] = nodes;
    // kIsIterationInvariantRate multiplies the node count by the iterations and divides by the
    // elapsed time, and kInvert turns that rate into seconds per node.
    state.counters["time_per_node"] =
        benchmark::Counter(nodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompileExpression)->ArgName("layout_alias")->Arg(1)->Arg(0);

using ValueMap = std::unordered_map<std::string, jx::Value>;

class MapSource final : public jx::detail::IDataSource {
public:
    // The map is owned by value. A lookup of a missing name returns a default-constructed Value,
    // which is how an unbound feature reaches the expression.
    explicit MapSource(ValueMap values) : values(std::move(values)) {}
    jx::Value lookup(const std::string& name) const override {
        const auto it = values.find(name);
        return it == values.end() ? jx::Value() : it->second;
    }
    ValueMap values;
};

// The features of an attention node that take the model's first branch; the scale stays unbound.
ValueMap modelFeatures() {
    // q.dims[2] of 256 exceeds 128, the mask dimension is bound and the stride order equals the
    // one "bshd" stands for. The first branch therefore gives 3.2e12 / (108 * 1410 * 1e6) * 1.0,
    // about 21.01, with the 1.0 coming from the unbound scale.
    return {
        {"graph.nodes[0].attn_mask.dims[2]", 128},
        {"graph.nodes[0].q.dims[2]", 256},
        {"graph.nodes[0].q.dims[1]", 16},
        {"graph.nodes[0].q.dims[3]", 7},
        {"graph.nodes[0].k.dims[2]", 256},
        {"graph.nodes[0].q.data_type", 3},
        {"graph.tensors[0].stride_order", jx::Array{3, 1, 2, 0}},
        {"graph.flops", 3.2e12},
        {"device.cu_count", 108},
        {"device.clock_mhz", 1410},
        {"graph.logical_bytes", 6.7e8},
    };
}

// Counts the nodes that one evaluation visits by the language's rules: every node is wrapped by one
// that counts its calls and is never a constant, so operands read in place are counted as well. A
// constant array returns its folded value without visiting its elements, so its wrapper counts
// them all.
class CountingNode final : public jx::detail::Node {
public:
    CountingNode(jx::detail::NodePtr inner, std::size_t& count, std::size_t weight)
        : inner_(std::move(inner)), count_(count), weight_(weight) {}
    // Adds its weight on every evaluation of the wrapped node, then returns the inner result
    // unchanged, so wrapping alters the count but not the value.
    jx::Value eval(const jx::detail::IDataSource& source) const override {
        count_ += weight_;
        return inner_->eval(source);
    }

private:
    jx::detail::NodePtr inner_;
    // A reference to the caller's counter, which must outlive every evaluation of the wrapped
    // tree.
    std::size_t& count_;
    std::size_t weight_;
};

// An iterative depth-first walk with an explicit stack: each popped node pushes its children and
// counts 1. The result is the node itself plus every descendant.
std::size_t subtreeSize(const jx::detail::Node& root) {
    std::size_t n = 0;
    std::vector<const jx::detail::Node*> pending{&root};
    while (!pending.empty()) {
        const jx::detail::Node* node = pending.back();
        pending.pop_back();
        node->pushChildren(pending);
        ++n;
    }
    return n;
}

// Children are wrapped before the node itself. Because node refers to the parent's slot, the
// wrapper replaces the child in the parent's list, and the parent's evaluation goes through it.
void wrapInCounters(jx::detail::NodePtr& node, std::size_t& count) {
    std::size_t weight = 1;
    if (auto* op = dynamic_cast<jx::detail::OpNode*>(node.get())) {
        for (auto& child : op->children) wrapInCounters(child, count);
    } else if (auto* array = dynamic_cast<jx::detail::ArrayNode*>(node.get())) {
        // A folded constant array is not descended into, because its evaluation never visits the
        // elements. Its single wrapper carries the whole subtree size as its weight instead.
        if (array->constant() != nullptr) {
            weight = subtreeSize(*array);
        } else {
            for (auto& child : array->children) wrapInCounters(child, count);
        }
    }
    node = std::make_unique<CountingNode>(std::move(node), count, weight);
}

// A second copy is compiled because wrapping rewrites the tree in place, so the timed expression
// stays unwrapped. One evaluation against the same source yields the count.
std::size_t evaluatedNodes(const json& model, const jx::detail::IDataSource& source) {
    auto expression = jx::compile<qev::VariableContext>(model);
    std::size_t count = 0;
    wrapInCounters(expression.root, count);
    (void)expression.root->eval(source);
    return count;
}

void reportPerEvaluatedNode(benchmark::State& state, std::size_t nodes) {
    state.counters["evaluated_nodes"] = static_cast<double>(nodes);
    state.counters["time_per_node"] = benchmark::Counter(
        static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EvaluateExpression(benchmark::State& state) {
    const json model = modelExpression();
    // Compiled once before the loop, so the iterations time evaluation alone.
    const auto expression = jx::compile<qev::VariableContext>(model);
    const MapSource source(modelFeatures());
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) benchmark::DoNotOptimize(expression.root->eval(source));
    allocs.report(state, "allocs_per_call");
    // Called after the allocation report, so the extra compile and the wrapped evaluation add
    // nothing to allocs_per_call.
    reportPerEvaluatedNode(state, evaluatedNodes(model, source));
}
BENCHMARK(BM_EvaluateExpression);

// The model written by hand over the same map: the floor that evaluation is measured against.
struct NativeModel {
    // Returns a pointer into the map, or null for an unbound name, so a read copies nothing.
    const jx::Value* find(const std::string& name) const {
        const auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
    std::optional<double> number(const std::string& name) const {
        const jx::Value* v = find(name);
        if (v == nullptr) return std::nullopt;
        return v->toNumber();
    }
    // Matches only an array of exactly four elements equal, in order, to 3, 1, 2, 0, the order the
    // alias stands for.
    static bool isBshd(const jx::Value& order) {
        static constexpr std::int64_t kBshd[] = {3, 1, 2, 0};
        if (order.kind() != jx::Value::kArray || order.as<jx::Array>().size() != 4) return false;
        for (std::size_t i = 0; i < 4; ++i) {
            if (!(order.as<jx::Array>()[i] == jx::Value(kBshd[i]))) return false;
        }
        return true;
    }

    // Both branches need q.dims[2] and the condition needs the stride order, so without either of
    // them the result is an empty Value.
    jx::Value operator()() const {
        const auto mask = number(mask_), q2 = number(q2_);
        const jx::Value* order = find(order_);
        if (!q2 || order == nullptr) return {};
        // Mirrors the "and" condition: the mask only has to be bound, q.dims[2] must exceed 128
        // and the order must match.
        if (mask && *q2 > 128 && isBshd(*order)) {
            const auto flops = number(flops_), cu = number(cu_), clock = number(clock_);
            // A zero product of cu_count and clock_mhz returns an empty Value instead of dividing
            // by zero. A missing scale falls back to 1.0, as value_or_default does.
            if (!flops || !cu || !clock || *cu * *clock == 0) return {};
            return jx::Value::fromNumber(*flops / (*cu * *clock * 1e6) * number(scale_).value_or(1.0));
        }
        const auto q1 = number(q1_), q3 = number(q3_), k2 = number(k2_), bytes = number(bytes_);
        const jx::Value* type = find(type_);
        // The rsqrt term needs logical_bytes above zero, so a zero or negative value yields an
        // empty Value.
        if (!q1 || !q3 || !k2 || !bytes || type == nullptr || *bytes <= 0) return {};
        const double inList = *type == jx::Value(2) || *type == jx::Value(3) ? 0.5 : 1.0;
        // The terms, in order: ceil_div as ceil(q2 / 64), log2 of max(k2, 1), rsqrt as 1 /
        // sqrt(bytes), the power capped at 4096, q1 - 1, 0.5 or 1 by data type, and 1 when q3 is
        // not divisible by 8. With q3 = 7 the power is 128 and the last term is 1.
        return jx::Value::fromNumber(std::ceil(*q2 / 64) + std::log2(std::max(*k2, 1.0)) + 1 / std::sqrt(*bytes) +
                                     std::min(std::pow(2, std::fabs(*q3)), 4096.0) + (*q1 - 1) + inList +
                                     (std::fmod(*q3, 8) == 0 ? 0 : 1));
    }

    // Refers to the source's map, which must outlive the model.
    const ValueMap& values;
    // The feature names without the leading $, matching the keys the map holds.
    std::string mask_ = "graph.nodes[0].attn_mask.dims[2]", q1_ = "graph.nodes[0].q.dims[1]",
                q2_ = "graph.nodes[0].q.dims[2]", q3_ = "graph.nodes[0].q.dims[3]", k2_ = "graph.nodes[0].k.dims[2]",
                type_ = "graph.nodes[0].q.data_type", order_ = "graph.tensors[0].stride_order",
                flops_ = "graph.flops", cu_ = "device.cu_count", clock_ = "device.clock_mhz",
                scale_ = "graph.nodes[0].attn_scale_value", bytes_ = "graph.logical_bytes";
};

void BM_EvaluateNativeFloor(benchmark::State& state) {
    const MapSource source(modelFeatures());
    const NativeModel native{source.values};
    const json model = modelExpression();
    // The expected value comes from a separate compile outside the timing, so the hand-written
    // floor is checked against the expression itself.
    const jx::Value expected = jx::compile<qev::VariableContext>(model).root->eval(source);
    // On disagreement the run is marked failed before the loop, and the loop then runs no
    // iterations.
    if (!(native() == expected)) state.SkipWithError("the native model disagrees with the expression");
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) benchmark::DoNotOptimize(native());
    allocs.report(state, "allocs_per_call");
    // Reuses the expression's evaluated-node count, so time_per_node shares its denominator with
    // BM_EvaluateExpression.
    reportPerEvaluatedNode(state, evaluatedNodes(model, source));
}
BENCHMARK(BM_EvaluateNativeFloor);

// {"==": [X, 1]}, X being `depth` nested arrays of 255 integers each: one constant array tree.
json nestedConstantArrays(std::int64_t depth) {
    // Built from the inside out: the innermost level is an empty array, and each pass makes 255
    // integers followed by the previous level. Depth 2 gives [0..254, [0..254, []]].
    json level = json::array();
    for (std::int64_t d = 0; d < depth; ++d) {
        json outer = json::array();
        for (int i = 0; i < 255; ++i) outer.push_back(i);
        outer.push_back(std::move(level));
        level = std::move(outer);
    }
    return json{{"==", json::array({std::move(level), 1})}};
}

// Compiling `model`, per byte of its JSON text.
void compilePerInputByte(benchmark::State& state, const json& model) {
    // The byte count is the length of the model's compact dump, computed once before the loop.
    const std::size_t bytes = model.dump().size();
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) {
        auto expression = jx::compile<qev::VariableContext>(model);
        benchmark::DoNotOptimize(expression.root.get());
    }
    allocs.reportPerInputByte(state, bytes);
}

void BM_CompileNestedConstantArray(benchmark::State& state) {
    compilePerInputByte(state, nestedConstantArrays(state.range(0)));
}
BENCHMARK(BM_CompileNestedConstantArray)->Arg(50)->Arg(250)->Unit(benchmark::kMicrosecond);

// {"in": ["$<about 7n bytes>.stride_order", ["nchw" x n]]}: the list and the name both grow with n.
json aliasList(std::int64_t n) {
    json list = json::array();
    for (std::int64_t i = 0; i < n; ++i) list.push_back("nchw");
    std::string variable = "$";
    // n of 1000 gives 7000 't' characters, so the name, with its $ and .stride_order, is 7014
    // characters long.
    variable.append(7 * static_cast<std::size_t>(n), 't').append(".stride_order");
    return json{{"in", json::array({std::move(variable), std::move(list)})}};
}

void BM_CompileLayoutAliasList(benchmark::State& state) { compilePerInputByte(state, aliasList(state.range(0))); }
BENCHMARK(BM_CompileLayoutAliasList)->Arg(1000)->Arg(16000)->Unit(benchmark::kMicrosecond);

// The search's worst case: needle "a"*n + "b" in the haystack "a"*2n, both literals read in place.
void BM_StringMembership(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // The haystack holds no 'b', so the needle never occurs. n of 4000 gives a 4001-byte needle in
    // an 8000-byte haystack.
    const json model = {{"in", json::array({std::string(n, 'a') + "b", std::string(2 * n, 'a')})}};
    const auto expression = jx::compile<qev::VariableContext>(model);
    const MapSource source(ValueMap{});
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) benchmark::DoNotOptimize(expression.root->eval(source));
    // The input bytes are the two literals' lengths, n + 1 + 2n, which is 12001 for n of 4000.
    allocs.reportPerInputByte(state, n + 1 + 2 * n);
}
BENCHMARK(BM_StringMembership)->Arg(4000)->Arg(16000)->Arg(64000)->Unit(benchmark::kMicrosecond);

// `depth` nested "and" around an array of 8,000 integers and one bound variable: the array is
// built once per evaluation and handed up through every level.
void BM_NestedAndEvaluate(benchmark::State& state) {
    // The first element is a variable, so the array is not constant and is rebuilt on each
    // evaluation: "$x" followed by 1 to 7999, 8000 elements in all.
    json model = json::array({"$x"});
    for (int i = 1; i < 8000; ++i) model.push_back(i);
    // Each pass wraps the previous model as the sole operand of a new "and", so depth levels sit
    // above the array.
    for (std::int64_t d = 0; d < state.range(0); ++d) model = json{{"and", json::array({std::move(model)})}};
    const std::size_t bytes = model.dump().size();
    const auto expression = jx::compile<qev::VariableContext>(model);
    // x is bound so that the array's first element resolves.
    const MapSource source(ValueMap{{"x", 7}});
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) benchmark::DoNotOptimize(expression.root->eval(source));
    allocs.reportPerInputByte(state, bytes);
}
BENCHMARK(BM_NestedAndEvaluate)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// {"and": [C1, ..., Ck, 0]}, each Ci a constant array of 16 integers and one nested array: "and"
// needs only each one's truth, so an evaluation reads them in place and allocates nothing.
void BM_LazyConstantOperands(benchmark::State& state) {
    json operands = json::array();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        json constant = json::array();
        for (int j = 0; j < 16; ++j) constant.push_back(j);
        // The nested [1, 2] makes each constant 17 elements, one of them an array.
        constant.push_back(json::array({1, 2}));
        operands.push_back(std::move(constant));
    }
    // The trailing 0 is the last operand and comes after every constant.
    operands.push_back(0);
    const json model{{"and", std::move(operands)}};
    const auto expression = jx::compile<qev::VariableContext>(model);
    const MapSource source(ValueMap{});
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) benchmark::DoNotOptimize(expression.root->eval(source));
    allocs.reportPerInputByte(state, model.dump().size());
}
BENCHMARK(BM_LazyConstantOperands)->Arg(1)->Arg(16)->Arg(256);

// Device features in a shared parent; a node's worth of graph features bound over it, then dumped.
void BM_BindAndDumpContext(benchmark::State& state) {
    // The device features are bound once, in a parent shared by every iteration; only the per-node
    // context is built and dumped inside the loop.
    auto device = std::make_shared<qev::FeatureExtractionContext>();
    device->bind("device.cu_count", std::int64_t{108});
    device->bind("device.clock_mhz", std::int64_t{1410});
    device->bind("device.memory_bandwidth", 1.555e12);
    device->bind("device.name", std::string("accelerator"));
    const std::shared_ptr<const qev::FeatureExtractionContext> parent = device;

    // The eight dims and strides names are built before the loop, so string building stays out of
    // the timing.
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "$graph.nodes[0].q.";
        names.push_back(prefix + "dims[" + std::to_string(i) + "]");
        names.push_back(prefix + "strides[" + std::to_string(i) + "]");
    }
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) {
        // A fresh context per iteration over the const parent. The eight names are bound to 0, 64,
        // ..., 448.
        qev::FeatureExtractionContext ctx(parent);
        for (std::size_t i = 0; i < names.size(); ++i) ctx.bind(names[i], static_cast<std::int64_t>(i * 64));
        ctx.bind("$graph.nodes[0].q.data_type", std::int64_t{3});
        ctx.bind("$graph.nodes[0].q.virtual", false);
        ctx.bind("$graph.nodes[0].attn_scale_value", 0.125);
        ctx.bind("$graph.flops", 3.2e12);
        benchmark::DoNotOptimize(ctx.toJson());
    }
    allocs.report(state, "allocs_per_call");
    // Eight names, four further graph features and the four device features bound in the parent:
    // 16.
    state.counters["bindings"] = static_cast<double>(names.size() + 4 + 4);
}
BENCHMARK(BM_BindAndDumpContext);

} // namespace
