#pragma once
// The datum of the JSON expression language and the value rules the operators rest on.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvex_data_sdk::utilities {

// One overload set built from a callable per alternative, for std::visit.
template <class... Fs>
struct Visitor : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Visitor(Fs...) -> Visitor<Fs...>;

} // namespace corvex_data_sdk::utilities

namespace corvex_plugin_sdk::ingestor::jsonexpr {

class Value;
using Array = std::vector<Value>;

// Ordering codes returned by Value::compare.
enum Ordering : int { kLess = 0, kEqual = 1, kGreater = 2, kUnordered = 3 };

namespace detail {
inline constexpr double kTwoPow53 = 9007199254740992.0;
inline constexpr double kTwoPow63 = 9223372036854775808.0;

inline bool isSpaceByte(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace detail

// Null (unresolved), bool, int64, double, string or array; the index of each is fixed.
class Value {
public:
    using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array>;
    enum Kind : std::size_t { kNull = 0, kBool = 1, kInt = 2, kDouble = 3, kString = 4, kArray = 5 };

    Value() = default;
    Value(std::monostate) {}
    Value(bool b) : data(b) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    Value(T i) : data(static_cast<std::int64_t>(i)) {}
    Value(double d) : data(d) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(std::string_view s) : data(std::string(s)) {}
    Value(Array a) : data(std::move(a)) {}

    // Scalars are copied, moved and assigned without the variant's generic visit: lookups and
    // literals copy them often, evaluation moves every result up a level, and building an array
    // assigns each element. Arrays of any depth are copied and destroyed without recursion.
    Value(const Value& other) : data(copyOf(other.data)) {}
    Value(Value&& other) noexcept : data(moveOf(std::move(other.data))) {}
    Value& operator=(const Value& other) {
        if (this != &other) *this = Value(other);
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (data.index() == kArray) return moveIntoArrayHolder(std::move(other));
        if (this == &other) return *this;  // emplace would end what it reads from
        switch (other.data.index()) {
        case kNull: data.emplace<kNull>(); break;
        case kBool: data.emplace<kBool>(*std::get_if<kBool>(&other.data)); break;
        case kInt: data.emplace<kInt>(*std::get_if<kInt>(&other.data)); break;
        case kDouble: data.emplace<kDouble>(*std::get_if<kDouble>(&other.data)); break;
        default: data = std::move(other.data);  // a string or an array, never inside a scalar
        }
        return *this;
    }
    ~Value() {
        // Tested through get_if: g++ keeps an index() test's operand across the call, which costs a
        // tree of array nodes 16 bytes of stack a level when it is destroyed.
        if (Array* array = std::get_if<kArray>(&data)) destroyArray(*array);
    }

    std::size_t kind() const noexcept { return data.index(); }
    bool isNull() const noexcept { return data.index() == kNull; }
    template <class T>
    const T& as() const { return std::get<T>(data); }

    static double stringToNumber(std::string_view text) {
        std::size_t begin = 0;
        std::size_t end = text.size();
        while (begin < end && detail::isSpaceByte(text[begin])) ++begin;
        while (end > begin && detail::isSpaceByte(text[end - 1])) --end;
        if (begin == end) return 0.0;
        if (text[begin] == '+') {
            ++begin;
            if (begin == end || text[begin] == '+' || text[begin] == '-') return std::nan("");
        }
        const char* first = text.data() + begin;
        const char* last = text.data() + end;
        double out = 0.0;
        const auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
        if (ec != std::errc() || ptr != last || !std::isfinite(out)) return std::nan("");
        return out;
    }

    double toNumber() const {
        switch (data.index()) {
        case kNull: return 0.0;
        case kBool: return std::get<bool>(data) ? 1.0 : 0.0;
        case kInt: return static_cast<double>(std::get<std::int64_t>(data));
        case kDouble: return std::get<double>(data);
        default: return textOrArrayToNumber();
        }
    }

    // Integral results within +-2^53 become integers; non-finite ones are unresolved.
    static Value fromNumber(double x) {
        if (!std::isfinite(x)) return Value();
        if (std::trunc(x) == x && std::fabs(x) <= detail::kTwoPow53) {
            return Value(static_cast<std::int64_t>(x));  // -0.0 converts to 0
        }
        return Value(x);
    }

    bool truthy() const noexcept {
        switch (data.index()) {
        case kNull: return false;
        case kBool: return std::get<bool>(data);
        case kInt: return std::get<std::int64_t>(data) != 0;
        case kDouble: return !(std::get<double>(data) == 0.0);  // NaN is true
        case kString: return !std::get<std::string>(data).empty();
        default: return !std::get<Array>(data).empty();
        }
    }

    static int compare(const Value& a, const Value& b) {
        const bool aStr = a.kind() == kString;
        const bool bStr = b.kind() == kString;
        if (aStr != bStr) return kUnordered;
        if (aStr) {
            const int c = std::get<std::string>(a.data).compare(std::get<std::string>(b.data));
            return c < 0 ? kLess : (c > 0 ? kGreater : kEqual);
        }
        if (a.kind() == kInt && b.kind() == kInt) {
            const auto x = std::get<std::int64_t>(a.data);
            const auto y = std::get<std::int64_t>(b.data);
            return x < y ? kLess : (x > y ? kGreater : kEqual);
        }
        if (a.kind() == kInt && b.kind() == kDouble) {
            return compareIntWithDouble(std::get<std::int64_t>(a.data), std::get<double>(b.data));
        }
        if (a.kind() == kDouble && b.kind() == kInt) {
            const int c = compareIntWithDouble(std::get<std::int64_t>(b.data), std::get<double>(a.data));
            return c == kLess ? kGreater : (c == kGreater ? kLess : c);
        }
        const double x = a.toNumber();
        const double y = b.toNumber();
        if (!std::isfinite(x) || !std::isfinite(y)) return kUnordered;
        return x < y ? kLess : (x > y ? kGreater : kEqual);
    }

    bool operator==(const Value& other) const {
        if (data.index() == kArray && other.data.index() == kArray) {
            return arraysEqual(std::get<Array>(data), std::get<Array>(other.data));
        }
        return equalUnlessBothArrays(*this, other);
    }

    bool containsUnresolved() const {
        if (data.index() == kNull) return true;
        return data.index() == kArray && arrayContainsUnresolved(*std::get_if<kArray>(&data));
    }

    std::string dump() const {
        std::string out;
        dumpTo(out);
        return out;
    }

    void dumpTo(std::string& out) const {
        std::visit(corvex_data_sdk::utilities::Visitor{
                       [&](std::monostate) { out += "null"; },
                       [&](bool b) { out += b ? "true" : "false"; },
                       [&](std::int64_t i) {
                           std::array<char, 24> buf{};
                           const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), i);
                           out.append(buf.data(), res.ptr);
                       },
                       [&](double d) {
                           // The bytes of "%f" in the C locale whatever the process locale: fixed
                           // notation, six digits. The largest double takes 317 characters.
                           std::array<char, 320> buf{};
                           const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d,
                                                          std::chars_format::fixed, 6);
                           out.append(buf.data(), res.ptr);
                       },
                       [&](const std::string& s) {
                           out += '"';
                           out += s;
                           out += '"';
                       },
                       [&](const Array& a) { dumpArrayTo(a, out); },
                   },
                   data);
    }

    Data data;

private:
    // Without recursion, so that comparing the elements of arrays inlines.
    static bool equalUnlessBothArrays(const Value& a, const Value& b) {
        const std::size_t k = a.kind();
        const std::size_t ok = b.kind();
        if (k == kInt && ok == kDouble) {
            return compareIntWithDouble(std::get<std::int64_t>(a.data), std::get<double>(b.data)) == kEqual;
        }
        if (k == kDouble && ok == kInt) {
            return compareIntWithDouble(std::get<std::int64_t>(b.data), std::get<double>(a.data)) == kEqual;
        }
        if (k != ok) return false;
        switch (k) {
        case kNull: return true;
        case kBool: return std::get<bool>(a.data) == std::get<bool>(b.data);
        case kInt: return std::get<std::int64_t>(a.data) == std::get<std::int64_t>(b.data);
        case kDouble: return std::get<double>(a.data) == std::get<double>(b.data);
        case kString: return std::get<std::string>(a.data) == std::get<std::string>(b.data);
        default: return false;  // not both arrays
        }
    }

    static Data copyOf(const Data& d) {
        if (d.index() == kArray) return Data(std::in_place_index<kArray>, copyOfArray(*std::get_if<kArray>(&d)));
        return copyOfScalar(d);
    }

    // Anything but an array, without recursion, so that copying the elements of arrays inlines.
    static Data copyOfScalar(const Data& d) {
        switch (d.index()) {
        case kNull: return Data();
        case kBool: return Data(std::in_place_index<kBool>, std::get<kBool>(d));
        case kInt: return Data(std::in_place_index<kInt>, std::get<kInt>(d));
        case kDouble: return Data(std::in_place_index<kDouble>, std::get<kDouble>(d));
        default: return Data(std::in_place_index<kString>, std::get<kString>(d));
        }
    }

    // Level by level from a list of the arrays still to fill, which a flat array never needs.
    static Array copyOfArray(const Array& source) {
        Array out;
        std::vector<std::pair<const Array*, Array*>> pending;
        const Array* from = &source;
        Array* to = &out;
        for (;;) {
            to->reserve(from->size());  // the arrays to fill stay where they are
            for (const Value& element : *from) {
                if (element.data.index() == kArray) {
                    to->emplace_back(Array());
                    pending.emplace_back(std::get_if<kArray>(&element.data), std::get_if<kArray>(&to->back().data));
                } else {
                    to->push_back(element);
                }
            }
            if (pending.empty()) return out;
            std::tie(from, to) = pending.back();
            pending.pop_back();
        }
    }

    // `other` may be an element of this array, which assigning the variant would destroy before
    // moving from it: it is taken out first. Out of line, so that assigning a scalar stays small.
    [[gnu::noinline]] Value& moveIntoArrayHolder(Value&& other) noexcept {
        Value taken(std::move(other));
        data = std::move(taken.data);
        return *this;
    }

    // Pops elements from the back while more than `keep` remain and the last holds no non-empty
    // array, so that destroying each one never comes back here.
    static void popLeaves(Array& array, std::size_t keep) noexcept {
        while (array.size() > keep) {
            const Array* nested = std::get_if<kArray>(&array.back().data);
            if (nested != nullptr && !nested->empty()) return;
            array.pop_back();
        }
    }

    // Without recursion and without allocating, as a destructor must. A flat array is emptied in
    // place. Otherwise the arrays being emptied form a chain: each one entered holds the array it
    // was entered from in its first slot, so no list of them is kept. Each array is entered once,
    // and only the element that its first slot held is moved, once.
    [[gnu::noinline]] static void destroyArray(Array& root) noexcept {
        popLeaves(root, 0);
        if (root.empty()) return;
        Array current(std::move(root));  // move construction leaves the source empty
        Array emptied;                   // the arrays emptied so far, a chain through first slots
        std::size_t entered = 0;         // arrays entered below the root; current's first slot is its parent
        for (;;) {
            const std::size_t own = entered != 0 ? 1 : 0;
            popLeaves(current, own);
            if (current.size() > own) {
                // Enter the array at the back, current going into its first slot. A nested first
                // element waits in the slot at current's back; a leaf goes with the slot it lies
                // in, as does an array of one element, which is not entered.
                Array* nested = std::get_if<kArray>(&current.back().data);
                Array inner(std::move(*nested));
                Value& first = inner.front();
                if (Array* firstArray = std::get_if<kArray>(&first.data)) nested->swap(*firstArray);
                if (inner.size() == 1) continue;
                first.data.emplace<kArray>(std::move(current));
                current = std::move(inner);
                ++entered;
                continue;
            }
            if (entered == 0) break;
            // Done with current: it keeps its block, holding the arrays emptied before it, and its
            // parent becomes current again.
            std::get_if<kArray>(&current.front().data)->swap(emptied);
            emptied.swap(current);
            --entered;
        }
        // The emptied arrays' blocks go back in the order the arrays stood, as a vector's own
        // destructor would give them back: given back last first, the blocks of a value built just
        // before would each reach the top of the heap and have the allocator shrink it again and again.
        while (!emptied.empty()) {
            Array next;
            next.swap(*std::get_if<kArray>(&emptied.front().data));
            emptied.swap(next);
        }
    }

    static Data moveOf(Data&& d) noexcept {
        switch (d.index()) {
        case kNull: return Data();
        case kBool: return Data(std::in_place_index<kBool>, *std::get_if<kBool>(&d));
        case kInt: return Data(std::in_place_index<kInt>, *std::get_if<kInt>(&d));
        case kDouble: return Data(std::in_place_index<kDouble>, *std::get_if<kDouble>(&d));
        default: return std::move(d);
        }
    }

    // Without recursion: the arrays still open are listed, each as (first, next, end) elements, and
    // every other element is written by dumpTo.
    static void dumpArrayTo(const Array& array, std::string& out) {
        std::vector<std::array<const Value*, 3>> open;
        std::array<const Value*, 3> level{array.data(), array.data(), array.data() + array.size()};
        out += '[';
        for (;;) {
            auto& [first, next, end] = level;
            if (next == end) {
                out += ']';
                if (open.empty()) return;
                level = open.back();
                open.pop_back();
                continue;
            }
            if (next != first) out += ',';
            const Value& element = *next++;
            if (element.data.index() == kArray) {
                const Array& inner = std::get<Array>(element.data);
                open.push_back(level);
                level = {inner.data(), inner.data(), inner.data() + inner.size()};
                out += '[';
            } else {
                element.dumpTo(out);
            }
        }
    }

    // Kept apart so that the numeric cases of toNumber inline. An array of one element is that
    // element's number, down through as many levels as there are.
    double textOrArrayToNumber() const {
        const Value* v = this;
        while (v->data.index() == kArray) {
            const Array& a = std::get<Array>(v->data);
            if (a.empty()) return 0.0;
            if (a.size() != 1) return std::nan("");
            v = &a.front();
        }
        if (v->data.index() == kString) return stringToNumber(std::get<std::string>(v->data));
        return v->toNumber();
    }

    // Out of line, so that comparing scalars inlines.
    [[gnu::noinline]] static bool arraysEqual(const Array& left, const Array& right) {
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (left[i].data.index() == kArray && right[i].data.index() == kArray) return nestedArraysEqual(left, right, i);
            if (!equalUnlessBothArrays(left[i], right[i])) return false;
        }
        return true;
    }

    // From element `from` on, without recursion: the pairs of arrays still open are listed.
    [[gnu::noinline]] static bool nestedArraysEqual(const Array& left, const Array& right, std::size_t from) {
        std::vector<std::array<const Value*, 3>> open;  // (next left, next right, left end)
        std::array<const Value*, 3> level{left.data() + from, right.data() + from, left.data() + left.size()};
        for (;;) {
            auto& [a, b, end] = level;
            if (a == end) {
                if (open.empty()) return true;
                level = open.back();
                open.pop_back();
                continue;
            }
            const Value& x = *a++;
            const Value& y = *b++;
            if (x.data.index() == kArray && y.data.index() == kArray) {
                const Array& xs = std::get<Array>(x.data);
                const Array& ys = std::get<Array>(y.data);
                if (xs.size() != ys.size()) return false;
                open.push_back(level);
                level = {xs.data(), ys.data(), xs.data() + xs.size()};
            } else if (!equalUnlessBothArrays(x, y)) {
                return false;
            }
        }
    }

    // The first element from `next` on that is null or a non-empty array, or `end`.
    static const Value* findNullOrNested(const Value* next, const Value* end) noexcept {
        for (; next != end; ++next) {
            const std::size_t k = next->data.index();
            if (k == kNull) break;
            if (k == kArray && !std::get_if<kArray>(&next->data)->empty()) break;
        }
        return next;
    }

    // Out of line, so that testing a scalar inlines; a flat array is scanned without a list.
    [[gnu::noinline]] static bool arrayContainsUnresolved(const Array& array) {
        const Value* end = array.data() + array.size();
        const Value* next = findNullOrNested(array.data(), end);
        if (next == end) return false;
        return next->data.index() == kNull || nestedContainsUnresolved(next, end);
    }

    // From the non-empty array at `next` on, without recursion: the arrays still open are listed,
    // each as its (next, end) elements, and only when elements remain after the array entered, so
    // a chain of one-element arrays lists none.
    [[gnu::noinline]] static bool nestedContainsUnresolved(const Value* next, const Value* end) {
        std::vector<std::pair<const Value*, const Value*>> open;
        for (;;) {
            if (next == end) {
                if (open.empty()) return false;
                std::tie(next, end) = open.back();
                open.pop_back();
            } else if (next->data.index() == kNull) {
                return true;
            } else {
                const Array& nested = *std::get_if<kArray>(&next->data);
                if (++next != end) open.emplace_back(next, end);
                next = nested.data();
                end = next + nested.size();
            }
            next = findNullOrNested(next, end);
        }
    }

    // Three-way order without converting the integer to double, which would round above 2^53.
    static int compareIntWithDouble(std::int64_t i, double d) noexcept {
        if (!std::isfinite(d)) return kUnordered;
        if (d < -detail::kTwoPow63) return kGreater;
        if (d >= detail::kTwoPow63) return kLess;
        const double t = std::trunc(d);
        const auto ti = static_cast<std::int64_t>(t);  // in range: -2^63 <= t < 2^63
        if (i < ti) return kLess;
        if (i > ti) return kGreater;
        if (d > t) return kLess;
        if (d < t) return kGreater;
        return kEqual;
    }
};

} // namespace corvex_plugin_sdk::ingestor::jsonexpr
