// The expression language page's tables say what the code does: the operator table lists every
// operator of OP_TABLE with its argument counts, and each row of the results table compiles and
// evaluates to the result it shows, or fails to compile with the message it quotes.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/exceptions.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/expressions/operators.hpp"
#include "sdk/expressions/tests/map_source.hpp"

namespace {

namespace jsonexpr = corvex_plugin_sdk::ingestor::jsonexpr;

// The rows of every table of the page whose header line begins with `header`, each as the
// groups of `row` (an unmatched group is empty).
std::vector<std::vector<std::string>> tableRows(std::string_view header, const std::regex& row) {
    std::ifstream in(EXPRESSIONS_PAGE);
    EXPECT_TRUE(in) << "cannot read " << EXPRESSIONS_PAGE;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.rfind(header, 0) == 0) {
            inTable = true;
            std::getline(in, line);  // the |---| line
            continue;
        }
        inTable = inTable && line.rfind('|', 0) == 0;
        if (!inTable) continue;
        std::smatch cells;
        if (std::regex_match(line, cells, row)) {
            rows.emplace_back(cells.begin() + 1, cells.end());
        } else {
            ADD_FAILURE() << "unreadable row: " << line;
        }
    }
    EXPECT_FALSE(rows.empty()) << "no table with the header " << header;
    return rows;
}

using Counts = std::pair<std::size_t, std::size_t>;  // least, greatest; greatest max() is unbounded
constexpr std::size_t kMore = std::numeric_limits<std::size_t>::max();

TEST(Readme, OperatorTableMatchesTheOperatorTable) {
    // A cell of `name`s, then "N", "N or M" or "N or more".
    const auto rows = tableRows("| operators | arguments |", std::regex(R"(\| ([^|]+) \| (\d+)(?: or (\d+|more))? \|.*)"));
    std::map<std::string, Counts> documented;
    const std::regex name("`([^`]+)`");
    for (const auto& cells : rows) {
        const std::size_t least = std::stoul(cells[1]);
        const std::size_t greatest = cells[2].empty() ? least : cells[2] == "more" ? kMore : std::stoul(cells[2]);
        const std::string& names = cells[0];
        for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it) {
            EXPECT_TRUE(documented.emplace((*it)[1], Counts{least, greatest}).second) << "listed twice: " << (*it)[1];
        }
    }
    std::map<std::string, Counts> table;
    for (const auto& op : jsonexpr::detail::OP_TABLE) {
        table.emplace(std::string(op.name), Counts{op.minArgs, op.maxArgs});
    }
    EXPECT_EQ(documented, table);
}

// The bindings the page states above its results table; nothing else is bound.
corvex_test::MapSource pageSource() {
    return {{"n", 3}, {"x", 2.5}, {"t.rank", 4}, {"t.stride_order", jsonexpr::Array{3, 0, 2, 1}}};
}

TEST(Readme, ResultsTableShowsWhatTheExpressionsGive) {
    // | `expression` | `result` | or | `expression` | fails: `message` |
    const auto rows = tableRows("| expression | result |", std::regex(R"(\| `([^`]+)` \| (fails: )?`([^`]*)` \|)"));
    const corvex_test::MapSource source = pageSource();
    for (const auto& cells : rows) {
        const std::string& expression = cells[0];
        const bool fails = !cells[1].empty();
        const std::string& shown = cells[2];
        SCOPED_TRACE(expression);
        try {
            const auto compiled = jsonexpr::compile<corvex_plugin_sdk::qev::VariableContext>(nlohmann::json::parse(expression));
            EXPECT_FALSE(fails) << "compiles, but the page says it fails with: " << shown;
            if (!fails) {
                EXPECT_EQ(compiled.root->eval(source).dump(), shown);
            }
        } catch (const jsonexpr::JsonExpressionCompileError& e) {
            EXPECT_TRUE(fails) << "fails with: " << e.what();
            EXPECT_EQ(e.what(), shown);
        }
    }
}

}  // namespace
