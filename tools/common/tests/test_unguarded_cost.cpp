// The unguarded-reference analysis walks each part of an expression once: its findings match those
// of the straightforward walk that re-walks every condition for its proofs, and its cost grows
// linearly with the input, however deep the guards nest.
#include "tests/support/allocation_counter.hpp"
#include "tools/common/unguarded_references.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace reference_walk {

// The straightforward walk: each condition is walked for its reads, then walked again for what it
// proves, and each walk lowers its shorthands afresh.
using corvex_tools::MAX_ANALYSIS_DEPTH;
using namespace corvex_tools::detail;

using TextArena = std::deque<std::string>;

// Called on entry to every level of collectUnguardedReads, with the top level at depth 0, so it
// throws once depth exceeds MAX_ANALYSIS_DEPTH; the message is compared verbatim with the
// library's in Findings.
inline void checkDepth(unsigned depth) {
    if (depth > MAX_ANALYSIS_DEPTH) throw std::invalid_argument("expression nests deeper than the limit of 256");
}

// Returns a view of a plain reference string into the JSON itself, or of a lowered shorthand's
// text stored in the arena. A deque keeps earlier elements in place on emplace_back, so views
// handed out earlier stay valid.
inline std::optional<std::string_view> referenceOf(const Json& e, TextArena& arena) {
    if (e.is_string()) {
        const std::string& text = e.get_ref<const std::string&>();
        if (isReference(text)) return std::string_view(text);
        return std::nullopt;
    }
    if (e.is_object()) {
        std::string lowered;
        // Each call lowers the shorthand again and stores a new copy, even when the same shorthand
        // was lowered before.
        if (lowerShorthand(e, lowered)) return std::string_view(arena.emplace_back(std::move(lowered)));
    }
    return std::nullopt;
}

// Adds to proofs the references that condition e proves present when it evaluates true (negated
// false) or false (negated true). Past the depth limit it silently proves nothing, since
// collectUnguardedReads throws at that depth anyway.
inline void provenBound(const Json& e, bool negated, ProofSet& proofs, TextArena& arena, unsigned depth) {
    const auto* member = singleMember(e);
    if (member == nullptr || depth > MAX_ANALYSIS_DEPTH) return;
    const std::string_view key = member->first;
    const Json& value = member->second;
    const std::span<const Json> args = operatorArguments(value);
    if (key == "present") {
        if (negated) return;
        for (const Json& arg : args) {
            if (const auto reference = referenceOf(arg, arena)) addProven(proofs, *reference);
        }
    } else if (key == "not_present") {
        // not_present proves its single argument only when the test is false.
        if (!negated || args.size() != 1) return;
        if (const auto reference = referenceOf(args[0], arena)) addProven(proofs, *reference);
    } else if (key == "and" || key == "or") {
        // A conjunction proves all its parts when true, and a disjunction proves all its parts
        // when false; the other combinations prove nothing.
        if (negated != (key == "or")) return;
        for (const Json& arg : args) provenBound(arg, negated, proofs, arena, depth + 1);
    } else if (key == "!" || key == "!!") {
        if (args.size() == 1) provenBound(args[0], key == "!" ? !negated : negated, proofs, arena, depth + 1);
    } else if (key == "==" || key == "!=") {
        if (args.size() != 2) return;
        const bool constantFirst = args[0].is_boolean();
        const Json& constant = constantFirst ? args[0] : args[1];
        const Json& tested = constantFirst ? args[1] : args[0];
        if (!constant.is_boolean() || !yieldsBoolean(tested)) return;
        // For a boolean constant c, the flag is negated XOR (key is "!=") XOR (not c). For
        // example, {"==": [true, X]} outside a negation gives (false != true) != true = false, so
        // X is proven as if true; {"!=": [X, false]} also gives false.
        const bool flag = (negated != (key == "==")) != constant.get<bool>();
        provenBound(tested, flag, proofs, arena, depth + 1);
    }
}

// Appends every reference that e reads without a proof in proofs that it is present. Proofs made
// while walking an operator are rolled back when that operator ends, so the set is the same on
// return as on entry.
inline void collectUnguardedReads(const Json& e, ProofSet& proofs, std::vector<std::string_view>& unguarded,
                                  TextArena& arena, unsigned depth) {
    checkDepth(depth);
    if (const auto reference = referenceOf(e, arena)) {
        if (!isGuarded(*reference, proofs)) unguarded.push_back(*reference);
        return;
    }
    if (e.is_array()) {
        for (const Json& element : e.get_ref<const Json::array_t&>()) {
            collectUnguardedReads(element, proofs, unguarded, arena, depth + 1);
        }
        return;
    }
    const auto* member = singleMember(e);
    if (member == nullptr) return;
    const std::string_view key = member->first;
    const Json& value = member->second;
    const std::span<const Json> args = operatorArguments(value);
    const unsigned inner = depth + 1;
    // Presence tests only check a reference; they are not counted as reads.
    if (key == "present" || key == "not_present") return;
    if (key == "value_or_default") {
        // The first argument of value_or_default is not collected as a read, but the remaining
        // ones are.
        for (std::size_t i = 1; i < args.size(); ++i) collectUnguardedReads(args[i], proofs, unguarded, arena, inner);
        return;
    }
    // Marks the proof set so that whatever this operator proves is dropped at the final rollback.
    const std::size_t scope = proofs.mark();
    // A chain of [c1, a1, c2, a2, e]: a1 sees c1 proven true, while c2 and a2 see c1 false and a2
    // also sees c2 true, and e sees both false. Each condition is read before its own proofs are
    // added.
    if (key == "if" || key == "?:") {
        std::size_t i = 0;
        for (; i + 1 < args.size(); i += 2) {
            collectUnguardedReads(args[i], proofs, unguarded, arena, inner);
            const std::size_t arm = proofs.mark();
            provenBound(args[i], false, proofs, arena, inner);
            collectUnguardedReads(args[i + 1], proofs, unguarded, arena, inner);
            proofs.rollback(arm);
            provenBound(args[i], true, proofs, arena, inner);
        }
        if (i < args.size()) collectUnguardedReads(args[i], proofs, unguarded, arena, inner);
    } else if (key == "and" || key == "or") {
        // For and, each later argument runs only if the earlier ones were true, so it sees their
        // true-proofs; for or, it sees their false-proofs.
        const bool negated = key == "or";
        for (const Json& arg : args) {
            collectUnguardedReads(arg, proofs, unguarded, arena, inner);
            provenBound(arg, negated, proofs, arena, inner);
        }
    } else {
        for (const Json& arg : args) collectUnguardedReads(arg, proofs, unguarded, arena, inner);
    }
    proofs.rollback(scope);
}

}  // namespace reference_walk

namespace {

using json = nlohmann::json;

// The reads of a model (sorted, each once) and the references reported, or the message of the
// error that the walk threw.
struct Findings {
    // Sorted and deduplicated, so the two walks may differ in read order and repetition.
    std::vector<std::string> reads;
    // Empty unless the walk threw; on a throw, reads and reported are left empty.
    std::string error;
    std::vector<std::string> reported;

    bool operator==(const Findings&) const = default;
};

// Copies the views into owned strings, which outlive the arena and the JSON the views point into.
std::vector<std::string> sortedOnce(std::vector<std::string_view> views) {
    std::sort(views.begin(), views.end());
    views.erase(std::unique(views.begin(), views.end()), views.end());
    return {views.begin(), views.end()};
}

std::vector<std::string> referencesOf(const std::vector<corvex_tools::UnguardedReference>& found) {
    std::vector<std::string> references;
    for (const auto& f : found) references.push_back(f.reference);
    return references;
}

// Runs the reference walk over all expressions with one proof set and arena, and reports from its
// reads inside the try block, while the arena that backs lowered views is still alive.
Findings referenceFindings(const std::vector<json>& model, std::string_view metric) {
    Findings findings;
    try {
        reference_walk::TextArena arena;
        corvex_tools::detail::ProofSet proofs;
        std::vector<std::string_view> reads;
        for (const json& expression : model) reference_walk::collectUnguardedReads(expression, proofs, reads, arena, 0);
        findings.reads = sortedOnce(reads);
        findings.reported = referencesOf(corvex_tools::detail::reportedReferences(std::move(reads), metric));
    } catch (const std::invalid_argument& e) {
        findings.error = e.what();
    }
    return findings;
}

// Gets reads from the library's UnguardedReadWalk and reported references from its public entry
// point. When the public call throws, its message must equal the walk's error and reported stays
// empty, as in referenceFindings.
Findings findingsOf(const std::vector<json>& model, std::string_view metric) {
    Findings findings;
    try {
        corvex_tools::detail::UnguardedReadWalk walk;
        for (const json& expression : model) walk.walkExpression(expression);
        findings.reads = sortedOnce(walk.takeReads());
    } catch (const std::invalid_argument& e) {
        findings.error = e.what();
    }
    try {
        findings.reported = referencesOf(corvex_tools::unguardedOptionalReferences(model, metric));
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), findings.error);
    }
    return findings;
}

// {key: [args...]}, moving the arguments in: copying a deep value recurses once per level, and each
// step of a deep chain would copy all of it.
template <class... Args>
json op(const std::string& key, Args&&... args) {
    // The fold pushes the arguments in their parameter order.
    json object = json::object();
    json& array = object[key] = json::array();
    (array.push_back(json(std::forward<Args>(args))), ...);
    return object;
}

// Puts the argument straight under the key, not wrapped in an array, for the single-argument form.
json bareOp(const std::string& key, json arg) {
    json object = json::object();
    object[key] = std::move(arg);
    return object;
}

// Random models over a few nodes, operands and other features, in which guards of every kind nest
// around reads of the same references, plain and through shorthands, well-formed and not.
class ModelMaker {
public:
    // One to three expressions, each built with a depth budget of one to five.
    std::vector<json> model() {
        std::vector<json> expressions(1 + pick(3));
        for (json& e : expressions) e = expression(1 + pick(5));
        return expressions;
    }

private:
    // n must be nonzero; every call here passes a positive count.
    std::size_t pick(std::size_t n) { return rng_() % n; }
    bool chance(unsigned percent) { return pick(100) < percent; }

    // Mostly a few hot references, so that guards and reads meet; else any of the pool.
    json reference() {
        static constexpr std::array<const char*, 22> REFERENCES{
            "$graph.nodes[0].attn_scale_value",  "$graph.nodes[0].attn_mask.dims[2]",
            "$graph.nodes[0].attn_mask.dims[1]", "$graph.nodes[0].attn_mask.rank",
            "$graph.nodes[0].attn_mask.virtual", "$graph.nodes[0].attn_mask.data_type",
            "$graph.nodes[0].attn_mask.numel",   "$graph.nodes[0].attn_mask.strides[0]",
            "$graph.nodes[1].attn_mask.rank",    "$graph.nodes[1].attn_scale_value",
            "$graph.nodes[0].q.dims[0]",         "$graph.nodes[0].stats.dims[0]",
            "$graph.nodes[0].dbias.dims[0]",     "$graph.nodes[0].x.dims[0]",
            "$graph.nodes[0].scale.dims[1]",     "$graph.nodes[0].input[1].rank",
            "$graph.flops",                      "$graph.nodes[0].flops",
            "$constraint.workspace_limit",       "$constraint.knobs.some_knob",
            "$$graph.flops",                     "plain",
        };
        // One read in four is a shorthand; otherwise 60% come from the first four entries, which
        // all sit on node 0's attn_scale_value and attn_mask and so meet the guards most often.
        if (chance(25)) return shorthand();
        return REFERENCES[chance(60) ? pick(4) : pick(REFERENCES.size())];
    }

    json shorthand() {
        static constexpr std::array<const char*, 5> TENSORS{
            "$graph.nodes[0].attn_mask", "$graph.nodes[1].attn_mask", "$graph.nodes[0].stats",
            "$graph.nodes[0].q",         "$$graph.nodes[0].attn_mask",
        };
        const json tensor = TENSORS[chance(50) ? 0 : pick(TENSORS.size())];
        switch (pick(8)) {
            case 0: return bareOp("rank", tensor);
            case 1: return op("rank", tensor);
            case 2: return op("rank", chance(50) ? tensor : json(json::array({tensor})), tensor);
            case 3: return op("shape", tensor);
            case 4: return op("shape", tensor, 2, 1);
            default: {
                // A mix of integer, negative, floating, string and unsigned values, with 2 and 1
                // listed twice so that they are drawn more often.
                static const std::array<json, 9> INDEXES{2, 1, 2, 1024, 1025, -1, 2.0, "2", 2u};
                return op("shape", tensor, INDEXES[pick(INDEXES.size())]);
            }
        }
    }

    json leaf() {
        switch (pick(8)) {
            case 0: return chance(50) ? json(1) : json(nullptr);
            case 1: return chance(50);
            default: return reference();
        }
    }

    json presenceTest() {
        const char* key = chance(50) ? "present" : "not_present";
        json args = json::array();
        // Usually one argument, otherwise zero to two, so that presence tests with no arguments
        // and with several arguments both occur.
        const std::size_t count = chance(80) ? 1 : pick(3);
        for (std::size_t i = 0; i < count; ++i) args.push_back(chance(90) ? reference() : op("+", reference(), 1));
        // The bare form is used only with a single argument, since it carries one value.
        return chance(15) && count == 1 ? bareOp(key, args[0]) : bareOp(key, std::move(args));
    }

    // What conditions are made of: presence tests under negations, comparisons and connectives.
    json condition(std::size_t depth) {
        if (depth == 0 || chance(35)) return presenceTest();
        const std::size_t inner = depth - 1;
        switch (pick(6)) {
            case 0:
            case 1: {
                const char* key = chance(50) ? "!" : "!!";
                if (chance(15)) return bareOp(key, condition(inner));
                if (chance(10)) {
                    json first = condition(inner);  // made before the second, whatever the argument order
                    return op(key, std::move(first), condition(inner));
                }
                return op(key, condition(inner));
            }
            case 2:
            case 3: {
                const char* key = chance(50) ? "==" : "!=";
                // The compared side is usually a condition but sometimes an arbitrary expression,
                // and the constant is sometimes not a boolean or is followed by a third argument.
                // These are the shapes that provenBound declines.
                const json tested = chance(85) ? condition(inner) : expression(inner);
                json constant = chance(50);
                if (chance(10)) constant = chance(50) ? json(1) : tested;
                if (chance(5)) return op(key, tested, constant, true);
                return chance(50) ? op(key, tested, constant) : op(key, constant, tested);
            }
            case 4: return bareOp(chance(50) ? "and" : "or", arguments(pick(4), inner));
            default: return expression(depth);
        }
    }

    // Out of 20: 8 are conditions, 5 are bare references and 7 are expressions.
    json part(std::size_t depth) {
        const std::size_t kind = pick(20);
        if (kind < 8) return condition(depth);
        if (kind < 13) return reference();
        return expression(depth);
    }

    json arguments(std::size_t count, std::size_t depth) {
        json args = json::array();
        for (std::size_t i = 0; i < count; ++i) args.push_back(part(depth));
        return args;
    }

    json expression(std::size_t depth) {
        if (depth == 0) return leaf();
        const std::size_t inner = depth - 1;
        switch (pick(10)) {
            case 0: return leaf();
            case 1:
            case 2: return condition(depth);
            case 3:
            // If chains get zero to five arguments, so some have no else and some have no arms at
            // all.
            case 4: return bareOp(chance(50) ? "if" : "?:", arguments(pick(6), inner));
            case 5: return bareOp("value_or_default", arguments(pick(4), inner));
            case 6: return bareOp(chance(50) ? "+" : ">", arguments(1 + pick(3), inner));
            case 7: return arguments(pick(3), inner);
            // Two keys in one object, a shape that is neither a single operator nor an array.
            case 8: return json{{"+", arguments(1, inner)}, {"and", arguments(2, inner)}};
            default: return shorthand();
        }
    }

    // A fixed seed makes the 4000 models the same on every run; a failure prints the model it
    // failed on.
    std::mt19937 rng_{20261216};
};

TEST(UnguardedCost, FindsWhatTheWalkThatRewalksConditionsFinds) {
    ModelMaker maker;
    for (int i = 0; i < 4000; ++i) {
        const std::vector<json> model = maker.model();
        // Metrics alternate so that the reported list is compared under both metrics.
        const char* metric = i % 2 == 0 ? "time" : "tflops";
        const Findings expected = referenceFindings(model, metric);
        ASSERT_EQ(findingsOf(model, metric), expected) << json(model).dump() << " (" << metric << ")";
    }
}

// Wraps an expression in one or two levels of each kind that the walk descends through.
using Wrapper = std::function<json(json)>;

// Each wrapper is applied up to 257 times around three cores: a plain read, a presence test and a
// negated presence test. Both implementations must agree on findings, including the error message,
// at each level in checked.
TEST(UnguardedCost, ThrowsAtTheDepthWhereTheRewalkingWalkThrows) {
    const json scale = "$graph.nodes[0].attn_scale_value";
    const json proof = op("present", scale);
    const json disproof = op("not_present", scale);
    const std::vector<std::pair<const char*, Wrapper>> wrappers{
        {"array",
         [](json e) {
             json array = json::array();
             array.push_back(std::move(e));
             return array;
         }},
        {"and", [&](json e) { return op("and", proof, std::move(e)); }},
        {"or", [&](json e) { return op("or", disproof, std::move(e)); }},
        {"condition", [](json e) { return op("if", std::move(e), 1, 0); }},
        {"arm", [&](json e) { return op("?:", proof, std::move(e), 0); }},
        {"else", [&](json e) { return op("if", disproof, 0, std::move(e)); }},
        {"!", [](json e) { return op("!", std::move(e)); }},
        {"bare !!", [](json e) { return bareOp("!!", std::move(e)); }},
        {"== of a negation", [](json e) { return op("==", true, op("!", std::move(e))); }},
        {"!= of a negation", [](json e) { return op("!=", op("!!", std::move(e)), false); }},
        {"value_or_default", [](json e) { return op("value_or_default", 0, std::move(e)); }},
        {"+", [](json e) { return op("+", std::move(e)); }},
    };
    // Where wrappings of one level and of two levels cross the limit, and far from it.
    const std::vector<int> checked{1, 2, 127, 128, 129, 255, 256, 257};
    for (const auto& [kind, wrap] : wrappers) {
        for (const json& core : {scale, proof, op("!", proof)}) {
            std::vector<json> model{core};
            for (int levels = 1; levels <= checked.back(); ++levels) {
                // Moving the current expression in avoids copying a value that grows deeper with
                // every level.
                model[0] = wrap(std::move(model[0]));
                // Levels not listed in checked only build the next wrapping.
                if (std::find(checked.begin(), checked.end(), levels) == checked.end()) continue;
                ASSERT_EQ(findingsOf(model, "time"), referenceFindings(model, "time")) << kind << ' ' << levels;
            }
        }
    }
}

// Guards nested depth deep: {"and": [{"present": [P_0]}, ... {"and": [{"present": [P_d-1]}, R]}]},
// where R reads every P. Each P_i is a node's reference, or with shapes a "shape" shorthand of one
// long tensor reference with the index i.
std::vector<json> nestedGuards(std::size_t depth, bool shapes) {
    // A 500-character field name makes every shape shorthand long, so any per-level copying of
    // lowered text shows up in the byte count.
    const std::string tensor = "$graph.nodes[0]." + std::string(500, 't');
    auto proven = [&](std::size_t i) -> json {
        if (shapes) return op("shape", tensor, i);
        return "$graph.nodes[" + std::to_string(i) + "].attn_scale_value";
    };
    json reads = json::array();
    for (std::size_t i = 0; i < depth; ++i) reads.push_back(proven(i));
    json expression = op("+", std::move(reads));
    // Built from the inside out, so the guard for P_0 is outermost and every read sits under all
    // the guards.
    for (std::size_t i = depth; i-- > 0;) expression = op("and", op("present", proven(i)), std::move(expression));
    std::vector<json> model;
    model.push_back(std::move(expression));
    return model;
}

// Compares bytes allocated per input byte at depths 32 and 250. Growth with the square of the
// input would raise the ratio about 250 / 32 ≈ 7.8 times, far beyond the allowed 1.5.
TEST(UnguardedCost, AllocatesInProportionToTheInput) {
    // Built before the measured runs, so the catalogue's allocations do not land in the depth-32
    // figure and skew the ratio.
    corvex_tools::findOptionalFeature("");  // builds the catalogue beforehand
    for (const bool shapes : {false, true}) {
        std::array<double, 2> bytesPerInputByte{};
        const std::array<std::size_t, 2> depths{32, 250};
        for (std::size_t i = 0; i < depths.size(); ++i) {
            const std::vector<json> model = nestedGuards(depths[i], shapes);
            const auto allocated = corvex_test::allocationsOf([&] {
                // Every read is guarded, so the result must be empty; the measured bytes then
                // cover the walk and no report building.
                EXPECT_TRUE(corvex_tools::unguardedOptionalReferences(model, "time").empty());
            });
            // The serialized length of the model is the input size that allocations are scaled by.
            const auto inputBytes = static_cast<double>(json(model).dump().size());
            bytesPerInputByte[i] = static_cast<double>(allocated.bytes) / inputBytes;
        }
        EXPECT_LE(bytesPerInputByte[1], 1.5 * bytesPerInputByte[0])
            << (shapes ? "shapes" : "references") << ": " << bytesPerInputByte[0] << " bytes per input byte at depth "
            << depths[0] << ", " << bytesPerInputByte[1] << " at depth " << depths[1];
    }
}

}  // namespace
