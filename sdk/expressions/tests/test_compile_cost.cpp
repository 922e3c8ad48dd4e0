// Compiling costs memory in proportion to the input: bytes allocated per input byte stay flat when
// the input grows sixteenfold. Counted, not timed, so the check does not depend on the machine.
#include "tests/support/allocation_counter.hpp"

#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/feature_context.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace {

using corvex_plugin_sdk::ingestor::jsonexpr::compile;
using corvex_plugin_sdk::qev::VariableContext;
using nlohmann::json;

// A tensor prefix of about 7n bytes: the name that every alias of a list is checked against.
std::string longTensor(std::size_t n) {
    std::string name = "$";
    return name.append(7 * n, 't');
}

json array(json first, json second) {
    json out = json::array();
    out.push_back(std::move(first));
    out.push_back(std::move(second));
    return out;
}

json aliasList(std::size_t n, const std::string& tensor) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(i % 2 == 0 ? "nchw" : "bshd");
    return json{{"in", array(tensor + ".stride_order", std::move(list))}};
}

double bytesPerInputByte(const json& input) {
    const double inputBytes = static_cast<double>(input.dump().size());
    const auto totals = corvex_test::allocationsOf([&] { (void)compile<VariableContext>(input); });
    return static_cast<double>(totals.bytes) / inputBytes;
}

TEST(CompileCost, LayoutAliasListsGrowLinearly) {
    struct Family {
        const char* name;
        std::function<json(std::size_t)> make;
    };
    const Family families[] = {
        {"alias list", [](std::size_t n) { return aliasList(n, longTensor(n)); }},
        // With a pin every alias is also checked against the tensor's rank.
        {"alias list under a rank pin",
         [](std::size_t n) {
             const std::string tensor = longTensor(n);
             return json{{"and", array(json{{"==", array(tensor + ".rank", 4)}}, aliasList(n, tensor))}};
         }},
    };
    constexpr std::size_t small = 500;
    constexpr std::size_t large = 16 * small;
    for (const Family& family : families) {
        const double atSmall = bytesPerInputByte(family.make(small));
        const double atLarge = bytesPerInputByte(family.make(large));
        EXPECT_LE(atLarge, 1.5 * atSmall) << family.name << ": " << atSmall << " bytes per input byte at n = " << small
                                          << ", " << atLarge << " at n = " << large;
    }
}

}  // namespace
