#pragma once
// Expression tree nodes, the data-source interface and the operator table.

#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/expressions/values.hpp"

namespace corvex_plugin_sdk::ingestor::jsonexpr::detail {

// Where variables come from; `lookup` gets the name without "$" and returns null when unavailable.
class IDataSource {
public:
    virtual ~IDataSource() = default;
    virtual Value lookup(const std::string& name) const = 0;

protected:
    // Copied and moved only as part of the class that implements it: an assignment through the
    // interface would compile and copy nothing.
    IDataSource() = default;
    IDataSource(const IDataSource&) = default;
    IDataSource(IDataSource&&) = default;
    IDataSource& operator=(const IDataSource&) = default;
    IDataSource& operator=(IDataSource&&) = default;
};

class Node {
public:
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node() = default;
    virtual Value eval(const IDataSource& source) const = 0;
    virtual const std::string* variable() const { return nullptr; }
    // Appends the children last first, so popping the back yields them in argument order.
    virtual void pushChildren(std::vector<const Node*>& stack) const { (void)stack; }
    // `eval`, also telling whether the value contains an unresolved part. The tree's own nodes know
    // that from their parts, so a value handed up through many levels is never scanned again; a
    // node that only has `eval` is scanned once here.
    virtual Value evaluate(const IDataSource& source, bool& unresolved) const {
        Value value = eval(source);
        unresolved = value.containsUnresolved();
        return value;
    }

    // The value of every evaluation when it never changes (a literal, an array of them), else null;
    // eager operators read it in place instead of copying it.
    const Value* constant() const noexcept { return constant_; }
    // Whether the constant contains an unresolved part; meaningful only when there is a constant.
    bool constantUnresolved() const noexcept { return constantUnresolved_; }

protected:
    // The two always change together.
    void setConstant(const Value* constant, bool unresolved) noexcept {
        constant_ = constant;
        constantUnresolved_ = unresolved;
    }

private:
    const Value* constant_ = nullptr;
    bool constantUnresolved_ = false;
};

using NodePtr = std::unique_ptr<Node>;
using NodeList = std::vector<NodePtr>;

// One argument of an eager operator: a constant of the tree, or a value evaluated into `value`.
struct OperandSlot {
    OperandSlot() noexcept {}
    ~OperandSlot() {}  // the owner calls release once it has filled the slot

    // A constant child is read in place; any other is evaluated straight into the slot. Returns
    // whether the operand contains an unresolved part. Inlined even unoptimised, like its caller
    // below: a frame of its own would sit on every level of a deep expression.
    [[gnu::always_inline]] bool fill(const Node& child, const IDataSource& source) {
        bool unresolved = child.constantUnresolved();
        operand = child.constant();
        if (operand == nullptr) {
            ::new (static_cast<void*>(&value)) Value(child.evaluate(source, unresolved));
            operand = &value;
        }
        return unresolved;
    }

    void release() noexcept {
        if (operand == &value) std::destroy_at(&value);
    }

    const Value* operand = nullptr;
    union {
        Value value;
    };
};

// The arguments of an eager operator, read in place.
class Operands {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = const Value*;
        using reference = const Value&;

        iterator() = default;
        explicit iterator(const OperandSlot* at) noexcept : at_(at) {}
        reference operator*() const noexcept { return *at_->operand; }
        pointer operator->() const noexcept { return at_->operand; }
        iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const iterator&) const = default;

    private:
        const OperandSlot* at_ = nullptr;
    };

    Operands(const OperandSlot* slots, std::size_t count) noexcept : slots_(slots), count_(count) {}
    std::size_t size() const noexcept { return count_; }
    const Value& operator[](std::size_t i) const noexcept { return *slots_[i].operand; }
    iterator begin() const noexcept { return iterator(slots_); }
    iterator end() const noexcept { return iterator(slots_ + count_); }

private:
    const OperandSlot* slots_;
    std::size_t count_;
};

using EagerFn = Value (*)(Operands args);
using LazyFn = Value (*)(const NodeList& args, const IDataSource& source);
// A lazy operator that also tells whether its result contains an unresolved part.
using PassingLazyFn = Value (*)(const NodeList& args, const IDataSource& source, bool& unresolved);

struct OpSpec {
    std::string_view name;
    std::size_t minArgs;
    std::size_t maxArgs;  // SIZE_MAX: unbounded
    EagerFn eager;
    LazyFn lazy;
};

// Whether `pattern` occurs in `text`, by Knuth, Morris and Pratt: at most 2 * (text + pattern)
// calls of `same` whatever the bytes, where a plain search may compare most of the pattern at every
// position of the text.
template <class Same = std::equal_to<char>>
bool containsText(std::string_view text, std::string_view pattern, Same same = {}) {
    const std::size_t m = pattern.size();
    if (m == 0) return true;
    if (m > text.size()) return false;
    // border[i]: the length of the longest proper prefix of pattern[0, i] that is also its suffix.
    constexpr std::size_t kInlineBorders = 32;
    std::array<std::size_t, kInlineBorders> local;
    std::unique_ptr<std::size_t[]> heap;
    std::size_t* border = local.data();
    if (m > kInlineBorders) {
        heap = std::make_unique_for_overwrite<std::size_t[]>(m);
        border = heap.get();
    }
    border[0] = 0;
    for (std::size_t i = 1, k = 0; i < m;) {
        if (same(pattern[i], pattern[k])) {
            border[i++] = ++k;
        } else if (k != 0) {
            k = border[k - 1];
        } else {
            border[i++] = 0;
        }
    }
    for (std::size_t i = 0, k = 0; i < text.size();) {
        if (same(text[i], pattern[k])) {
            ++i;
            if (++k == m) return true;
        } else if (k != 0) {
            k = border[k - 1];
        } else {
            ++i;
        }
    }
    return false;
}

namespace ops {

// The divisor's number, converted once; none when it is zero (0, 0.0, false, "0", "", []), which
// makes these operators unresolved.
inline std::optional<double> divisorOf(const Value& v) {
    const double d = v.toNumber();
    if (d == 0.0) return std::nullopt;
    return d;
}

inline Value add(Operands args) {
    double sum = 0.0;
    for (const Value& v : args) sum += v.toNumber();
    return Value::fromNumber(sum);
}

inline Value subtract(Operands args) {
    if (args.size() == 1) return Value::fromNumber(-args[0].toNumber());
    return Value::fromNumber(args[0].toNumber() - args[1].toNumber());
}

inline Value multiply(Operands args) {
    double product = 1.0;
    for (const Value& v : args) product *= v.toNumber();
    return Value::fromNumber(product);
}

inline Value quotient(Operands args) {
    const auto divisor = divisorOf(args[1]);
    if (!divisor) return Value();
    return Value::fromNumber(args[0].toNumber() / *divisor);
}

inline Value remainder(Operands args) {
    const auto divisor = divisorOf(args[1]);
    if (!divisor) return Value();
    return Value::fromNumber(std::fmod(args[0].toNumber(), *divisor));
}

inline Value ceilDiv(Operands args) {
    const auto divisor = divisorOf(args[1]);
    if (!divisor) return Value();
    return Value::fromNumber(std::ceil(args[0].toNumber() / *divisor));
}

inline Value divisible(Operands args) {
    const auto divisor = divisorOf(args[1]);
    if (!divisor) return Value();
    const double r = std::fmod(args[0].toNumber(), *divisor);
    if (!std::isfinite(r)) return Value();
    return Value(r == 0.0);
}

inline Value extremum(Operands args, bool maximum) {
    double best = 0.0;
    bool first = true;
    for (const Value& v : args) {
        const double x = v.toNumber();
        if (!std::isfinite(x)) return Value();
        if (first || (maximum ? x > best : x < best)) best = x;
        first = false;
    }
    return Value::fromNumber(best);
}

inline Value minimum(Operands args) { return extremum(args, false); }
inline Value maximum(Operands args) { return extremum(args, true); }

inline bool allCodes(int c1, int c2, bool allowEqual) {
    const auto ok = [allowEqual](int c) { return c == kLess || (allowEqual && c == kEqual); };
    return ok(c1) && ok(c2);
}

// "<" and "<=": two or three arguments, every comparison is made before the result is decided.
inline Value chainedLess(Operands args, bool allowEqual) {
    const int c1 = Value::compare(args[0], args[1]);
    const int c2 = args.size() == 3 ? Value::compare(args[1], args[2]) : kLess;
    if (c1 == kUnordered || c2 == kUnordered) return Value();
    return Value(allCodes(c1, c2, allowEqual));
}

inline Value lessThan(Operands args) { return chainedLess(args, false); }
inline Value lessOrEqual(Operands args) { return chainedLess(args, true); }

inline Value greaterThan(Operands args) {
    const int c = Value::compare(args[0], args[1]);
    if (c == kUnordered) return Value();
    return Value(c == kGreater);
}

inline Value greaterOrEqual(Operands args) {
    const int c = Value::compare(args[0], args[1]);
    if (c == kUnordered) return Value();
    return Value(c == kGreater || c == kEqual);
}

inline Value equal(Operands args) { return Value(args[0] == args[1]); }
inline Value notEqual(Operands args) { return Value(!(args[0] == args[1])); }
inline Value logicalNot(Operands args) { return Value(!args[0].truthy()); }
inline Value toBoolean(Operands args) { return Value(args[0].truthy()); }

inline Value membership(Operands args) {
    const Value& needle = args[0];
    const Value& haystack = args[1];
    if (haystack.kind() == Value::kString) {
        const std::string& text = haystack.as<std::string>();
        if (needle.kind() == Value::kString) return Value(containsText(text, needle.as<std::string>()));
        return Value(containsText(text, needle.dump()));
    }
    if (haystack.kind() == Value::kArray) {
        for (const Value& element : haystack.as<Array>()) {
            if (element == needle) return Value(true);
        }
    }
    return Value(false);
}

inline Value absoluteValue(Operands args) {
    const double x = args[0].toNumber();
    if (!std::isfinite(x)) return Value();
    return Value::fromNumber(std::fabs(x));
}

inline Value power(Operands args) {
    const double base = args[0].toNumber();
    const double exponent = args[1].toNumber();
    if (!std::isfinite(base) || !std::isfinite(exponent)) return Value();
    return Value::fromNumber(std::pow(base, exponent));
}

inline Value log2Of(Operands args) {
    const double x = args[0].toNumber();
    if (!(x > 0.0)) return Value();
    return Value::fromNumber(std::log2(x));
}

inline Value reciprocalSqrt(Operands args) {
    const double x = args[0].toNumber();
    if (!(x > 0.0)) return Value();
    return Value::fromNumber(1.0 / std::sqrt(x));
}

// Whether the child's value is truthy, and whether it is unresolved; a constant is read in place.
inline bool truthOf(const Node& child, const IDataSource& source, bool& unresolved) {
    if (const Value* constant = child.constant()) {
        unresolved = child.constantUnresolved();
        return constant->truthy();
    }
    return child.evaluate(source, unresolved).truthy();
}

// Pairs of (condition, value) with an optional trailing fallback; an unresolved condition ends it.
inline Value conditionalPassing(const NodeList& args, const IDataSource& source, bool& unresolved) {
    std::size_t i = 0;
    for (; i + 1 < args.size(); i += 2) {
        bool conditionUnresolved = false;
        const bool truthy = truthOf(*args[i], source, conditionUnresolved);
        if (conditionUnresolved) break;
        if (truthy) return args[i + 1]->evaluate(source, unresolved);
    }
    if (i + 1 == args.size()) return args[i]->evaluate(source, unresolved);
    unresolved = true;
    return Value();
}

// "and" stops at the first resolved falsy value, "or" at the first resolved truthy one; a stopping
// value wins over an unresolved one whichever comes first, otherwise unresolved wins over the last.
// Inlined into the two operators, as the optimiser would without a constant's path: one call less
// on every level.
[[gnu::always_inline]] inline Value shortCircuit(const NodeList& args, const IDataSource& source, bool stopOnTruthy, bool& unresolved) {
    assert(!args.empty() && "the compiler's argument count check guarantees one argument");
    bool seenUnresolved = false;
    for (std::size_t i = 0;; ++i) {
        const Node& arg = *args[i];
        const bool last = i + 1 == args.size();
        // Whether a resolved value ends the walk: it stops it, or it is the last and nothing before
        // was unresolved.
        const auto ends = [&](const Value& current) { return current.truthy() == stopOnTruthy || (last && !seenUnresolved); };
        if (const Value* constant = arg.constant()) {
            // Read in place, and copied only when it is the result.
            if (arg.constantUnresolved()) {
                seenUnresolved = true;
            } else if (ends(*constant)) {
                unresolved = false;
                return *constant;
            }
        } else {
            bool currentUnresolved = false;
            Value evaluated = arg.evaluate(source, currentUnresolved);
            if (currentUnresolved) {
                seenUnresolved = true;
            } else if (ends(evaluated)) {
                unresolved = false;
                return evaluated;  // moved, not copied
            }
        }
        if (last) {
            unresolved = true;
            return Value();
        }
    }
}

inline Value conjunctionPassing(const NodeList& args, const IDataSource& source, bool& unresolved) {
    return shortCircuit(args, source, false, unresolved);
}
inline Value disjunctionPassing(const NodeList& args, const IDataSource& source, bool& unresolved) {
    return shortCircuit(args, source, true, unresolved);
}

inline Value valueOrDefaultPassing(const NodeList& args, const IDataSource& source, bool& unresolved) {
    const Node& first = *args[0];
    if (const Value* constant = first.constant()) {
        if (!first.constantUnresolved()) {
            unresolved = false;
            return *constant;
        }
    } else {
        Value value = first.evaluate(source, unresolved);
        if (!unresolved) return value;
    }
    return args[1]->evaluate(source, unresolved);
}

// The table's forms, for callers that do not need to know about unresolved parts.
template <PassingLazyFn passing>
Value unflagged(const NodeList& args, const IDataSource& source) {
    bool unresolved = false;
    return passing(args, source, unresolved);
}
inline Value conditional(const NodeList& args, const IDataSource& source) {
    return unflagged<conditionalPassing>(args, source);
}
inline Value conjunction(const NodeList& args, const IDataSource& source) {
    return unflagged<conjunctionPassing>(args, source);
}
inline Value disjunction(const NodeList& args, const IDataSource& source) {
    return unflagged<disjunctionPassing>(args, source);
}
inline Value valueOrDefault(const NodeList& args, const IDataSource& source) {
    return unflagged<valueOrDefaultPassing>(args, source);
}

inline Value present(const NodeList& args, const IDataSource& source) {
    for (const NodePtr& child : args) {
        bool unresolved = child->constantUnresolved();  // a constant is not evaluated
        if (child->constant() == nullptr) (void)child->evaluate(source, unresolved);
        if (unresolved) return Value(false);
    }
    return Value(true);
}

// Only a plain null counts as not present; an array holding null is neither.
inline Value notPresent(const NodeList& args, const IDataSource& source) {
    for (const NodePtr& child : args) {
        const Value* constant = child->constant();
        if (!(constant != nullptr ? constant->isNull() : child->eval(source).isNull())) return Value(false);
    }
    return Value(true);
}

// For the operators whose result is a bool.
template <LazyFn lazy>
Value neverUnresolved(const NodeList& args, const IDataSource& source, bool& unresolved) {
    unresolved = false;
    return lazy(args, source);
}

// The lazy operators in the form that also tells whether the result contains an unresolved part:
// those that hand a child's value up know it from the child.
inline PassingLazyFn passingFormOf(LazyFn lazy) noexcept {
    if (lazy == conditional) return conditionalPassing;
    if (lazy == conjunction) return conjunctionPassing;
    if (lazy == disjunction) return disjunctionPassing;
    if (lazy == valueOrDefault) return valueOrDefaultPassing;
    if (lazy == present) return neverUnresolved<present>;
    if (lazy == notPresent) return neverUnresolved<notPresent>;
    return nullptr;
}

} // namespace ops

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

inline constexpr std::array<OpSpec, 29> OP_TABLE{{
    {"+", 0, kUnbounded, ops::add, nullptr},
    {"-", 1, 2, ops::subtract, nullptr},
    {"*", 0, kUnbounded, ops::multiply, nullptr},
    {"/", 2, 2, ops::quotient, nullptr},
    {"%", 2, 2, ops::remainder, nullptr},
    {"min", 1, kUnbounded, ops::minimum, nullptr},
    {"max", 1, kUnbounded, ops::maximum, nullptr},
    {"<", 2, 3, ops::lessThan, nullptr},
    {"<=", 2, 3, ops::lessOrEqual, nullptr},
    {">", 2, 2, ops::greaterThan, nullptr},
    {">=", 2, 2, ops::greaterOrEqual, nullptr},
    {"==", 2, 2, ops::equal, nullptr},
    {"!=", 2, 2, ops::notEqual, nullptr},
    {"!", 1, 1, ops::logicalNot, nullptr},
    {"!!", 1, 1, ops::toBoolean, nullptr},
    {"if", 2, kUnbounded, nullptr, ops::conditional},
    {"?:", 2, kUnbounded, nullptr, ops::conditional},
    {"and", 1, kUnbounded, nullptr, ops::conjunction},
    {"or", 1, kUnbounded, nullptr, ops::disjunction},
    {"in", 2, 2, ops::membership, nullptr},
    {"ceil_div", 2, 2, ops::ceilDiv, nullptr},
    {"divisible", 2, 2, ops::divisible, nullptr},
    {"abs", 1, 1, ops::absoluteValue, nullptr},
    {"pow", 2, 2, ops::power, nullptr},
    {"log2", 1, 1, ops::log2Of, nullptr},
    {"rsqrt", 1, 1, ops::reciprocalSqrt, nullptr},
    {"value_or_default", 2, 2, nullptr, ops::valueOrDefault},
    {"present", 1, kUnbounded, nullptr, ops::present},
    {"not_present", 1, kUnbounded, nullptr, ops::notPresent},
}};

inline void pushInReverse(const NodeList& children, std::vector<const Node*>& stack) {
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(it->get());
}

// The arguments of one eager call: up to N slots on the stack, more in one heap block.
template <std::size_t N>
class OperandBuffer {
public:
    explicit OperandBuffer(std::size_t count)
        : heap_(count > N ? std::make_unique<OperandSlot[]>(count) : nullptr),
          slots_(heap_ ? heap_.get() : local_),
          capacity_(count) {}
    OperandBuffer(const OperandBuffer&) = delete;
    OperandBuffer& operator=(const OperandBuffer&) = delete;
    ~OperandBuffer() {
        for (std::size_t i = 0; i < size_; ++i) slots_[i].release();
    }

    // Returns whether the operand contains an unresolved part.
    [[gnu::always_inline]] bool add(const Node& child, const IDataSource& source) {
        assert(size_ < capacity_ && "more operands than the buffer was made for");
        const bool unresolved = slots_[size_].fill(child, source);
        ++size_;
        return unresolved;
    }

    Operands operands() const noexcept { return Operands(slots_, size_); }

private:
    OperandSlot local_[N];
    std::unique_ptr<OperandSlot[]> heap_;
    OperandSlot* slots_;
    [[maybe_unused]] std::size_t capacity_;
    std::size_t size_ = 0;
};

class OpNode final : public Node {
public:
    OpNode(const OpSpec* row, NodeList arguments)
        : spec(row), children(std::move(arguments)), passing_(row->lazy ? ops::passingFormOf(row->lazy) : nullptr) {}

    Value eval(const IDataSource& source) const override {
        bool unresolved = false;
        return evaluate(source, unresolved);
    }

    Value evaluate(const IDataSource& source, bool& unresolved) const override {
        // Tail calls: a level of nesting costs the frame of one of these only.
        if (passing_ != nullptr) return passing_(children, source, unresolved);
        if (spec->eager != nullptr) return evaluateEager(source, unresolved);
        return evaluateLazy(source, unresolved);
    }

    void pushChildren(std::vector<const Node*>& stack) const override { pushInReverse(children, stack); }

    const OpSpec* spec;
    // Public as the language's node fields; see ArrayNode::children before taking an element out of
    // a constant array below.
    NodeList children;

private:
    [[gnu::noinline]] Value evaluateEager(const IDataSource& source, bool& unresolved) const {
        // Every child is evaluated, even after an unresolved one.
        OperandBuffer<kInlineOperands> operands(children.size());
        bool anyUnresolved = false;
        for (const NodePtr& child : children) anyUnresolved |= operands.add(*child, source);
        Value result = anyUnresolved ? Value() : spec->eager(operands.operands());
        unresolved = result.containsUnresolved();  // a scalar: no scan
        return result;
    }

    [[gnu::noinline]] Value evaluateLazy(const IDataSource& source, bool& unresolved) const {
        Value result = spec->lazy(children, source);
        unresolved = result.containsUnresolved();
        return result;
    }

    // The usual argument counts need no heap block.
    static constexpr std::size_t kInlineOperands = 3;

    PassingLazyFn passing_;
};

class ArrayNode final : public Node {
public:
    explicit ArrayNode(NodeList elements) : children(std::move(elements)) {
        // An array of constants (a layout alias, a literal list) is built once. A nested constant
        // array hands its value over to this one and then reads it in place here, so that every
        // level of a nested constant holds no copy of the levels below it.
        for (const NodePtr& child : children) {
            if (child->constant() == nullptr) return;
        }
        Array values;
        values.reserve(children.size());
        bool unresolved = false;
        for (const NodePtr& child : children) {
            if (ArrayNode* nested = nestedArray(*child, *child->constant())) {
                values.push_back(std::move(nested->folded_));
            } else {
                values.push_back(*child->constant());
            }
            unresolved = unresolved || child->constantUnresolved();
        }
        folded_ = Value(std::move(values));
        // The elements stay where they are when this value is handed over in turn.
        const Array& held = folded_.as<Array>();
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (ArrayNode* nested = nestedArray(*children[i], held[i])) {
                nested->setConstant(&held[i], nested->constantUnresolved());
            }
        }
        setConstant(&folded_, unresolved);
    }

    Value eval(const IDataSource& source) const override {
        bool unresolved = false;
        return evaluate(source, unresolved);
    }

    Value evaluate(const IDataSource& source, bool& unresolved) const override {
        if (const Value* folded = constant()) {
            unresolved = constantUnresolved();
            return *folded;  // copied without recursion, however deep
        }
        Array values(children.size());
        bool any = false;
        for (std::size_t i = 0; i < children.size(); ++i) {
            bool element = false;
            values[i] = children[i]->evaluate(source, element);
            any = any || element;
        }
        unresolved = any;
        return Value(std::move(values));
    }

    void pushChildren(std::vector<const Node*>& stack) const override { pushInReverse(children, stack); }

    // Public as the language's node fields. When this array is constant, the constant() of an
    // element that is an array points into this array's folded value: an element taken out and
    // kept after this node is gone reads freed memory.
    NodeList children;

private:
    // The element's node when it is an array node; its value's kind is checked first, which is cheaper.
    static ArrayNode* nestedArray(Node& child, const Value& value) noexcept {
        if (value.kind() != Value::kArray) return nullptr;
        return dynamic_cast<ArrayNode*>(&child);
    }

    Value folded_;
};

class LiteralNode final : public Node {
public:
    explicit LiteralNode(Value constant) : value(std::move(constant)) { setConstant(&value, value.containsUnresolved()); }
    Value eval(const IDataSource&) const override { return value; }
    Value evaluate(const IDataSource&, bool& unresolved) const override {
        unresolved = constantUnresolved();
        return value;
    }
    Value value;
};

class VarNode final : public Node {
public:
    explicit VarNode(std::string variableName) : name(std::move(variableName)) {}
    Value eval(const IDataSource& source) const override { return source.lookup(name); }
    Value evaluate(const IDataSource& source, bool& unresolved) const override {
        Value value = source.lookup(name);
        unresolved = value.containsUnresolved();
        return value;
    }
    const std::string* variable() const override { return &name; }
    std::string name;
};

} // namespace corvex_plugin_sdk::ingestor::jsonexpr::detail
