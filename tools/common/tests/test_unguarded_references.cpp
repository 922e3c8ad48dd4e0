// The unguarded optional-reference analysis: rules beyond those of the check program's cases.
#include "tools/common/unguarded_references.hpp"

#include "tests/support/nesting_shapes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// Node operand references used across the cases; SCALE and MASK_DIM are reported when read without
// a proof, and the last three drive the node-type narrowing cases.
const std::string SCALE = "$graph.nodes[0].attn_scale_value";
const std::string MASK = "$graph.nodes[0].attn_mask";
// Its tensor prefix is MASK + ".", cut at the third "." (the one before "dims"), so proving it
// also guards MASK's rank, virtual and data_type.
const std::string MASK_DIM = MASK + ".dims[2]";
const std::string NORM_SCALE = "$graph.nodes[0].scale.dims[1]";
const std::string STATS = "$graph.nodes[0].stats.dims[0]";
const std::string DBIAS = "$graph.nodes[0].dbias.dims[0]";

// Pushes each element in turn so the result is always an array; nlohmann's brace rules would
// otherwise turn a list whose elements are all [string, value] pairs into an object.
json list(std::initializer_list<json> elements) {
    json array = json::array();
    for (const json& e : elements) array.push_back(e);
    return array;
}

// {key: [args...]}
json op(const std::string& key, std::initializer_list<json> args) {
    json object = json::object();
    // Arguments always go into an array here, which operatorArguments spreads into one argument
    // each.
    object[key] = list(args);
    return object;
}

// {key: arg}, the argument not wrapped in an array
json bareOp(const std::string& key, const json& arg) {
    // operatorArguments treats a non-array value as a single argument, which the bare "if", "rank"
    // and "value_or_default" cases rely on.
    json object = json::object();
    object[key] = arg;
    return object;
}

// provePresence proves every reference argument of "present", but those of "not_present" only when
// it has exactly one argument.
json present(const json& reference) { return op("present", {reference}); }
json notPresent(const json& reference) { return op("not_present", {reference}); }

// Returns just the reference texts, already sorted and each once as the analysis reports them, so
// cases list their expectations in sorted order.
std::vector<std::string> run(const json& expressions, std::string_view metric = "time") {
    std::vector<std::string> references;
    for (const auto& found : corvex_tools::unguardedOptionalReferences(expressions.get<std::vector<json>>(), metric)) {
        // reportedReferences takes each feature from findOptionalFeature on the same text, so a
        // mismatch means an entry was paired with the wrong reference.
        EXPECT_EQ(found.feature, corvex_tools::findOptionalFeature(found.reference)) << found.reference;
        references.push_back(found.reference);
    }
    return references;
}

// One table row: rule names the case in failure traces and expected lists the references in sorted
// order.
struct Case {
    const char* rule;
    json expressions;
    std::vector<std::string> expected;
    // Only the exact text "tflops" exempts work features; every other metric reports them.
    const char* metric = "time";
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // On failure gtest prints the rule and the dumped expressions, which is what tells the
        // rows of one table apart.
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(run(c.expressions, c.metric), c.expected) << c.expressions.dump();
    }
}

// Objects of other than one member are not operators and are skipped whole, the first argument of
// value_or_default is never read, and proofs roll back when their expression, arm or operand ends,
// so a later read of SCALE counts as unguarded.
TEST(UnguardedReferences, WalksEveryValueKindAndScopesItsProofs) {
    check({
        {"an empty model", json::array(), {}},
        {"scalars and null read nothing", list({1, 2.5, true, nullptr, "plain", "$"}), {}},
        {"a bare array is walked", list({list({list({SCALE})})}), {SCALE}},
        {"an object of two members reads nothing", list({json{{"+", list({SCALE})}, {"-", list({SCALE})}}}), {}},
        {"an empty object reads nothing", list({json::object()}), {}},
        {"a literal string with two $ is never reported", list({"$" + SCALE, "$$graph.flops"}), {}},
        {"a bare operator argument is read", list({bareOp("log2", SCALE)}), {SCALE}},
        {"read once, reported once", list({SCALE, op("*", {SCALE, SCALE}), op("value_or_default", {SCALE, 0})}), {SCALE}},
        {"proofs do not outlive their expression", list({op("and", {present(SCALE), SCALE}), SCALE}), {SCALE}},
        {"an arm's proofs end with the arm", list({op("+", {op("if", {present(SCALE), SCALE, 0}), SCALE})}), {SCALE}},
        {"an operand's proofs end with its and", list({op("+", {op("and", {present(SCALE), 1}), SCALE})}), {SCALE}},
        {"later arguments of value_or_default are read", list({op("value_or_default", {SCALE, MASK_DIM, SCALE})}),
         {MASK_DIM, SCALE}},
        {"a bare first argument of value_or_default is guarded", list({bareOp("value_or_default", SCALE)}), {}},
        {"presence tests do not walk nested expressions", list({present(op("+", {SCALE, 1}))}), {}},
    });
}

// Trace of the first case: not_present(SCALE) proves when false, so its arm 0 is walked with that
// proof set aside and then restored; the ">" condition, its arm and the trailing else all see
// SCALE proven.
TEST(UnguardedReferences, ConditionChainsCarryEarlierFailures) {
    check({
        {"a later condition, its arm and the else see earlier failures",
         list({op("if", {notPresent(SCALE), 0, op(">", {SCALE, 1}), SCALE, SCALE})}), {}},
        {"a later condition is read before its own proof",
         list({op("if", {present(SCALE), 0, op(">", {SCALE, 1}), 1, 2})}), {SCALE}},
        {"a later arm sees its own condition", list({op("if", {0, SCALE, present(SCALE), SCALE, 2})}), {SCALE}},
        {"a one-argument if is an else", list({op("if", {SCALE})}), {SCALE}},
        {"a bare if argument is an else", list({bareOp("if", SCALE)}), {SCALE}},
        {"a condition without arm is an else", list({op("?:", {present(SCALE), SCALE, present(SCALE)})}), {}},
        {"an if without arguments reads nothing", list({op("if", {})}), {}},
    });
}

// For example, false == !present(SCALE) gives negated true in comparedTest, and !present proves
// when false, so the comparison proves SCALE when true and the then-arm reads it guarded.
TEST(UnguardedReferences, ProvesOnlyWhatAPresenceTestSays) {
    check({
        {"not_present of a non-reference proves nothing",
         list({op("if", {notPresent(op("rank", {op("rank", {MASK})})), 0, MASK + ".rank"})}), {MASK + ".rank"}},
        {"! with two arguments proves nothing",
         list({op("if", {op("!", {notPresent(SCALE), 1}), SCALE, 0})}), {SCALE}},
        {"== of two booleans proves nothing", list({op("if", {op("==", {true, true}), SCALE, 0})}), {SCALE}},
        {"== of three arguments proves nothing",
         list({op("if", {op("==", {present(SCALE), true, true}), SCALE, 0})}), {SCALE}},
        {"== with a yielding expression compared to a non-boolean string",
         list({op("if", {op("==", {present(SCALE), "true"}), SCALE, 0})}), {SCALE}},
        {"!! negated keeps the polarity", list({op("if", {op("!!", {notPresent(SCALE)}), 0, SCALE})}), {}},
        {"== of a negation", list({op("if", {op("==", {false, op("!", {present(SCALE)})}), SCALE, 0})}), {}},
        {"an or of ands that fail proves nothing",
         list({op("if", {op("or", {op("and", {present(SCALE)})}), 0, SCALE})}), {SCALE}},
        {"a negated or of presences proves them where the negation fails",
         list({op("if", {op("!", {op("or", {notPresent(SCALE), notPresent(MASK_DIM)})}), op("+", {SCALE, MASK_DIM}), 0})}),
         {}},
        {"a proven bare tensor path guards none of its fields",
         list({op("if", {present("$graph.nodes[0].attn_mask"), MASK + ".rank", 0})}), {MASK + ".rank"}},
        {"a proven rank guards virtual and data_type",
         list({op("if", {present(MASK + ".rank"), list({MASK + ".virtual", MASK + ".data_type"}), 0})}), {}},
        {"a proven field of a list element guards its rank",
         list({op("if", {present("$graph.nodes[0].input[1].dims[0]"), "$graph.nodes[0].input[1].rank", 0})}), {}},
    });
}

TEST(UnguardedReferences, ExemptsWorkFeaturesOnlyInATflopsModel) {
    const json work = list({"$graph.flops", "$graph.flops_by_type.MatmulAttributes", "$graph.logical_bytes",
                            "$graph.arithmetic_intensity", "$graph.nodes[2].flops"});
    // The same references in the sorted order the analysis reports them in.
    const std::vector<std::string> all{"$graph.arithmetic_intensity", "$graph.flops",
                                       "$graph.flops_by_type.MatmulAttributes", "$graph.logical_bytes",
                                       "$graph.nodes[2].flops"};
    check({
        {"exempt under tflops", work, {}, "tflops"},
        {"the metric must match exactly", work, all, "TFLOPS"},
        {"reported under time", work, all, "time"},
        {"constraints are not exempt", list({"$constraint.knobs.x"}), {"$constraint.knobs.x"}, "tflops"},
        {"node flops are not narrowed",
         list({"$graph.nodes[0].q.dims[0]", "$graph.nodes[0].flops"}), {"$graph.nodes[0].flops"}},
    });
}

// Reads under one node index text narrow the types it can be to those whose operand rows name
// every read operand; a reference is dropped only when some type remains and none of them is among
// the entry's node types. An empty intersection, or an operand no row names, drops nothing.
TEST(UnguardedReferences, NarrowsEachNodeByItsUnguardedOperands) {
    check({
        {"scale is required where x is", list({"$graph.nodes[0].x.dims[0]", NORM_SCALE}), {}},
        {"nodes are told apart by their index text", list({"$graph.nodes[0].x.dims[0]", "$graph.nodes[00].scale.dims[1]"}),
         {"$graph.nodes[00].scale.dims[1]"}},
        {"operands found together in no type keep the reference",
         list({"$graph.nodes[0].q.dims[0]", "$graph.nodes[0].x.dims[0]", MASK_DIM}), {MASK_DIM}},
        {"node features do not narrow", list({"$graph.nodes[0].data_dependent", "$graph.nodes[0].flops", STATS}),
         {"$graph.nodes[0].flops", STATS}},
        {"a list operand narrows", list({"$graph.nodes[0].input[0].rank", STATS}), {"$graph.nodes[0].input[0].rank", STATS}},
        {"only SdpaBackward has stats and dbias", list({STATS, DBIAS}), {DBIAS}},
        {"a guarded read does not narrow", list({STATS, op("value_or_default", {DBIAS, -1})}), {STATS}},
        {"an attribute narrows like a tensor",
         list({"$graph.nodes[0].normalized_dim_count", "$graph.nodes[0].bias.dims[0]"}), {}},
        {"the form read decides", list({"$graph.nodes[0].beta.rank", "$graph.nodes[0].scale", NORM_SCALE}),
         {"$graph.nodes[0].scale"}},
        {"a bare tensor read of an unlowered shorthand narrows",
         list({op("shape", {"$graph.nodes[0].x", 1025}), NORM_SCALE}), {}},
    });
}

TEST(UnguardedReferences, LowersWellFormedShorthandsOnly) {
    check({
        {"shape", list({op("shape", {MASK, 1})}), {MASK + ".dims[1]"}},
        {"shape of index 0", list({op("shape", {MASK, 0})}), {MASK + ".dims[0]"}},
        {"shape of index 1024", list({op("shape", {MASK, 1024})}), {MASK + ".dims[1024]"}},
        {"shape of an unsigned index", list({op("shape", {MASK, 3u})}), {MASK + ".dims[3]"}},
        {"shape of index 1025", list({op("shape", {MASK, 1025})}), {}},
        {"shape of index -1", list({op("shape", {MASK, -1})}), {}},
        {"shape of index 1.0", list({op("shape", {MASK, 1.0})}), {}},
        {"shape of a string index", list({op("shape", {MASK, "1"})}), {}},
        {"shape of a literal string", list({op("shape", {"$" + MASK, 1})}), {}},
        {"shape of one element", list({op("shape", {MASK})}), {}},
        {"shape of three elements", list({op("shape", {MASK, 1, 2})}), {}},
        {"bare rank", list({bareOp("rank", MASK)}), {MASK + ".rank"}},
        {"wrapped rank", list({op("rank", {MASK})}), {MASK + ".rank"}},
        {"rank nested twice does not lower", list({op("rank", {list({MASK})})}), {}},
        {"rank of two elements does not lower", list({op("rank", {MASK, MASK})}), {}},
        {"a shorthand beside another member does not lower",
         list({json{{"rank", MASK}, {"shape", list({MASK, 1})}}}), {}},
        {"an unlowered shorthand's arguments are walked", list({op("shape", {op("rank", {MASK}), SCALE})}),
         {MASK + ".rank", SCALE}},
        {"a presence proof of a shorthand guards its tensor",
         list({op("if", {present(op("rank", {MASK})), MASK + ".virtual", 0})}), {}},
        {"a shorthand first argument of value_or_default is guarded",
         list({op("value_or_default", {op("shape", {MASK, 1}), 0})}), {}},
        {"a proven rank does not guard a shape read",
         list({op("if", {present(bareOp("rank", MASK)), op("shape", {MASK, 1}), -1})}), {MASK + ".dims[1]"}},
        {"shape of a required operand", list({op("shape", {"$graph.nodes[0].q", 1})}), {}},
    });
}

// Builds an expression that nests `levels` arrays around a read of SCALE.
json nestedArrays(std::size_t levels) {
    // Starts from the string and wraps it levels times, so with 256 levels the outer array is
    // walked at depth 0 and SCALE at depth 256.
    json expression = SCALE;
    for (std::size_t i = 0; i < levels; ++i) {
        json outer = json::array();
        // Moving keeps the build linear in levels and avoids the per-level recursion of a copy.
        outer.push_back(std::move(expression));
        expression = std::move(outer);
    }
    return expression;
}

TEST(UnguardedReferences, RejectsAReadPartNestedBeyondTheLimit) {
    // Deep values are moved, never copied: copying a JSON value recurses once per level.
    std::vector<json> atLimit;
    // SCALE sits at depth 256, which checkDepth still allows because it throws only above the
    // limit, so exactly one reference comes back.
    atLimit.push_back(nestedArrays(corvex_tools::MAX_ANALYSIS_DEPTH));
    EXPECT_EQ(corvex_tools::unguardedOptionalReferences(atLimit, "time").size(), 1u);

    // 257 levels put SCALE one past the limit; at 200000 the walk throws on reaching depth 257, so
    // its recursion never goes deeper than that.
    for (const std::size_t levels : {std::size_t{257}, std::size_t{200000}}) {
        std::vector<json> tooDeep;
        tooDeep.push_back(nestedArrays(levels));
        try {
            corvex_tools::unguardedOptionalReferences(tooDeep, "time");
            ADD_FAILURE() << levels << " levels were accepted";
        } catch (const std::invalid_argument& e) {
            // The message is built from MAX_ANALYSIS_DEPTH, so it changes if the limit does.
            EXPECT_STREQ(e.what(), "expression nests deeper than the limit of 256");
        }
    }

    // Operator arguments count one level each, as array elements do.
    json deepCondition = present(SCALE);
    // The "if" is walked at depth 0 and its condition at 1, so 300 wrappers put the innermost
    // "present" at depth 301.
    for (int i = 0; i < 300; ++i) deepCondition = op("!!", {deepCondition});
    EXPECT_THROW(corvex_tools::unguardedOptionalReferences({op("if", {deepCondition, SCALE, 0})}, "time"),
                 std::invalid_argument);

    // Parts that are never read are not descended into, however deep.
    const std::size_t levels = 200000;
    // Three parts the walk never enters: "present" only looks at its arguments as references,
    // "value_or_default" skips its first argument, and an object of two members is no operator.
    std::vector<json> unread(3, json::object());
    unread[0]["present"] = nestedArrays(levels);
    unread[1]["value_or_default"] = json::array();
    unread[1]["value_or_default"].push_back(nestedArrays(levels));
    unread[1]["value_or_default"].push_back(0);
    unread[2]["+"] = nestedArrays(levels);
    unread[2]["-"] = nestedArrays(levels);
    EXPECT_TRUE(corvex_tools::unguardedOptionalReferences(unread, "time").empty());
}

// Near the limit the analysis accepts exactly what the compiler accepts, also where the compiler
// expands a layout alias into the array it stands for, one level deeper than the alias.
TEST(UnguardedReferences, NestingLimitIsTheCompilersAlsoForLayoutAliases) {
    // Fifteen characters ending in ".stride_order", long enough for isStrideOrderVariable, so
    // plain strings compared with it count as aliases.
    const std::string order = "$t.stride_order";
    // The alias rows add depth only through checkAliasDepth, while the plain list, the other
    // variable and SCALE are counted by the walk alone, so both ways of counting are compared with
    // the compiler.
    const std::vector<std::pair<const char*, json>> innermost = {
        {"alias after the variable", op("==", {order, "nchw"})},
        {"alias before the variable", op("!=", {"bkm", order})},
        {"alias list", op("in", {order, list({"nhwc", "mk"})})},
        {"list without an alias", op("in", {order, list({list({3, 2, 1, 0})})})},
        {"string against another variable", op("==", {"$t.rank", "nchw"})},
        {"plain variable", SCALE},
    };
    // X is the placeholder position in each wrapper; in the last one it is the second argument of
    // value_or_default, which the walk does read.
    const std::string wrappers[] = {
        R"({"!": X})",
        R"([X])",
        R"({"and": [X, true]})",
        R"({"if": [X, 1]})",
        R"({"value_or_default": [")" + SCALE + R"(", X]})",
    };
    for (const auto& [shape, inner] : innermost) {
        for (const std::string& wrapper : wrappers) {
            SCOPED_TRACE(std::string(shape) + " in " + wrapper);
            std::vector<bool> rejected;
            // Levels 252 to 258 straddle the limit of 256, leaving room for the one or two extra
            // levels an alias adds.
            for (std::size_t levels = 252; levels <= 258; ++levels) {
                const json expression = corvex_test::nested(wrapper, levels, inner.dump());
                const bool compileRejects = !corvex_test::compiles(expression);
                bool analysisRejects = false;
                try {
                    corvex_tools::unguardedOptionalReferences({expression}, "time");
                } catch (const std::invalid_argument&) {
                    analysisRejects = true;
                }
                // Each level count must be rejected by both the analysis and the compiler or by
                // neither.
                EXPECT_EQ(analysisRejects, compileRejects) << levels << " levels";
                rejected.push_back(compileRejects);
            }
            // The window holds the limit: the shallowest accepted, the deepest rejected.
            EXPECT_FALSE(rejected.front());
            EXPECT_TRUE(rejected.back());
        }
    }
}

}  // namespace
